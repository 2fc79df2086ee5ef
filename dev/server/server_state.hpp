#pragma once
// What every connection of the development server shares.

#include <boost/asio/thread_pool.hpp>

#include "live_streams.hpp"
#include "options.hpp"
#include "recognizer_pool.hpp"
#include "segment_store.hpp"

namespace quorvel::devserver {

struct ServerState {
    explicit ServerState(Options opts)
        : options(std::move(opts)), recognizers(options.model, kMaxIdleRecognizers) {}

    // Each loaded recognizer holds tens of megabytes; a session needs two.
    static constexpr std::size_t kMaxIdleRecognizers = 4;
    static constexpr std::size_t kMaxStreams = 32;

    const Options options;
    SegmentStore segments;
    LiveStreams streams;
    RecognizerPool recognizers;
    // Model loading and other blocking work, away from the network threads.
    boost::asio::thread_pool blocking{2};
};

}  // namespace quorvel::devserver
