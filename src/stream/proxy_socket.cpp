/*
 * Closes the raw TCP socket beneath either kind of connection, without a Close frame or TLS
 * shutdown.
 */
#include "stream/proxy_socket.hpp"

#include <boost/asio/socket_base.hpp>

namespace quorvel::stream {

namespace {

template <class Socket>
void drop_lowest(Socket& socket, bool discard) {
    auto& raw = boost::beast::get_lowest_layer(socket).socket();
    boost::system::error_code ignored;
    // Must precede close(): a zero linger time makes the close reset the connection. Errors are
    // ignored, as the socket may already be closed.
    if (discard) raw.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    raw.close(ignored);
}

}  // namespace

void drop_connection(PlainSocket& socket, bool discard) { drop_lowest(socket, discard); }
void drop_connection(TlsSocket& socket, bool discard) { drop_lowest(socket, discard); }

}  // namespace quorvel::stream
