#pragma once
// What every connection of the development server shares.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/asio/thread_pool.hpp>

#include "live_streams.hpp"
#include "options.hpp"
#include "page_session.hpp"
#include "recognizer_pool.hpp"
#include "segment_store.hpp"

namespace quorvel::devserver {

struct ServerState {
    explicit ServerState(Options opts)
        : options(std::move(opts)), recognizers(options.model, kMaxIdleRecognizers), page(options.autostart) {}

    // Each loaded recognizer holds tens of megabytes; a session needs two.
    static constexpr std::size_t kMaxIdleRecognizers = 4;
    static constexpr std::size_t kMaxStreams = 32;
    // Open connections of any kind, /ws streams included; more are refused at once (503).
    static constexpr std::size_t kMaxConnections = 128;

    const Options options;
    // The port bound, which requests must name in their Host (options.port may be 0).
    std::atomic<std::uint16_t> port{0};
    std::atomic<std::size_t> connections{0};
    SegmentStore segments;
    LiveStreams streams;
    RecognizerPool recognizers;
    PageSession page;
    // Model loading and other blocking work, away from the network threads.
    boost::asio::thread_pool blocking{2};
};

}  // namespace quorvel::devserver
