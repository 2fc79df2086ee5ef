#pragma once
// The reconnect loop of one speaker's streaming task: opens a connection to the proxy, runs its
// send loop and receive task until it ends, and after a failed attempt or a lost connection
// waits (with growing waits) and opens the next, keeping the audio that comes meanwhile.

#include <boost/asio/awaitable.hpp>

#include "platform/tls.hpp"
#include "stream/proxy_request.hpp"
#include "stream/speaker_stream.hpp"
#include "util/result.hpp"

namespace quorvel::stream {

// Runs until the stop. Fails when the proxy refuses the stream, and when the stop comes before
// any connection opened after an attempt failed (with that attempt's error). Without `tls`, the
// connections are plain.
boost::asio::awaitable<Result<void>> reconnect_until_stop(const ProxyRequest& request, platform::TlsClient* tls,
                                                          SpeakerStream& speaker_stream);

}  // namespace quorvel::stream
