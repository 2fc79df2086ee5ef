#pragma once
// The limits and waits of one speaker's streaming task, and the TLS client it uses.

#include <chrono>
#include <cstddef>

#include "platform/tls.hpp"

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
    // Builds the TLS client for "wss" and "https" (one for the proxy, one for the backend, on
    // first need); without it those connections fail.
    platform::TlsClientFactory tls;
    // The wait before the next attempt after a failed attempt or a lost connection: from the
    // first, doubling up to the cap (each less a random part of up to a quarter).
    std::chrono::steady_clock::duration reconnect_first_wait = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration reconnect_max_wait = std::chrono::seconds(5);
    // Audio kept while disconnected, per speaker: about a minute of 16 kHz mono 16-bit PCM.
    std::size_t backlog_bytes = 60 * 32000;
    // A proxy that takes no audio for this long (a write that does not complete: a stalled
    // network, a host gone without a word) counts as lost: the connection is dropped and
    // opened again, the unsent audio kept.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
};

}  // namespace quorvel::stream
