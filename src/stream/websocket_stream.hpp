#pragma once
// One speaker's streaming task: the connection to the STT proxy, the send loop that carries the
// speaker's audio chunks to it, and the receive task that relays its results to the page and the
// backend. The desktop and headless front ends both take their streaming task from here.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/streaming.hpp"
#include "util/result.hpp"

namespace quorvel::stream {

struct StreamSettings {
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    // From the stop, what is left of a write under way and the Close get this long; then the
    // connection is dropped, so that "capture-stopped" comes within a second whatever the proxy
    // does (a proxy that stopped reading included).
    std::chrono::steady_clock::duration close_timeout = std::chrono::milliseconds(500);
    // One forwarding request; the page's events never wait for it.
    std::chrono::steady_clock::duration forward_timeout = std::chrono::seconds(10);
    // Final transcripts waiting for the backend, per speaker; beyond it the oldest is dropped.
    std::size_t forward_queue_capacity = 32;
    // Roots trusted on top of the system's (tests use their own certificate authority).
    std::string extra_ca_file;
};

// Fails only when the connection cannot be opened; once connected it ends with success, after
// the stop signal has closed the connection or a send has failed.
boost::asio::awaitable<Result<void>> run_websocket(audio::StreamInputs inputs, StreamSettings settings = {});

audio::StreamingTask websocket_streaming_task(StreamSettings settings = {});

}  // namespace quorvel::stream
