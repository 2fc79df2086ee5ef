#pragma once
// One speaker's streaming task: the connection to the STT proxy, the send loop that carries the
// speaker's audio chunks to it, and the receive task that relays its results to the page and the
// backend. The desktop and headless front ends both take their streaming task from here.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/streaming.hpp"
#include "util/result.hpp"

namespace quorvel::stream {

struct StreamSettings {
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    // So that "capture-stopped" always comes, even from a proxy that never answers the Close.
    std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(5);
    // So that a hung backend cannot hold a speaker's later events back for the whole session.
    std::chrono::steady_clock::duration forward_timeout = std::chrono::seconds(10);
    // Roots trusted on top of the system's (tests use their own certificate authority).
    std::string extra_ca_file;
};

// Fails only when the connection cannot be opened; once connected it ends with success, after
// the stop signal has closed the connection or a send has failed.
boost::asio::awaitable<Result<void>> run_websocket(audio::StreamInputs inputs, StreamSettings settings = {});

audio::StreamingTask websocket_streaming_task(StreamSettings settings = {});

}  // namespace quorvel::stream
