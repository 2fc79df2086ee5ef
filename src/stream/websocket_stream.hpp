#pragma once
// One speaker's streaming task: the connection to the STT proxy, the send loop that carries the
// speaker's audio chunks to it, and the receive task that relays its results to the page and the
// backend. The desktop and headless front ends both take their streaming task from here; its
// parts are in reconnect_loop, send_loop and receive_task.

#include <boost/asio/awaitable.hpp>

#include "audio/streaming.hpp"
#include "stream/stream_settings.hpp"
#include "util/result.hpp"

namespace quorvel::stream {

// Runs until the stop signal, reconnecting after a failed attempt or a lost connection. Fails
// at once when the proxy request cannot be built, and when the proxy refuses the stream
// (stream/refusal.hpp); a session stopped before any connection opened ends with the last
// attempt's error; otherwise it ends with success.
boost::asio::awaitable<Result<void>> run_websocket(audio::StreamInputs inputs, StreamSettings settings = {});

audio::StreamingTask websocket_streaming_task(StreamSettings settings = {});

}  // namespace quorvel::stream
