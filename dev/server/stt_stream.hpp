#pragma once
// One /ws stream of the speech-to-text proxy: checks the token and the query, then recognises
// the binary PCM messages as they come and answers with JSON text messages.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server_state.hpp"

namespace quorvel::devserver {

boost::asio::awaitable<void> serve_stt_stream(boost::beast::tcp_stream stream,
                                              boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                              ServerState& state);

}  // namespace quorvel::devserver
