#pragma once
// The transcript segments the analysis backend received, kept per interview for the page.
// At most kMaxSegments segments and kMaxBytes of request bodies in all: the oldest segments,
// of any interview, are dropped to make room.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_log.hpp"

namespace quorvel::devserver {

class SegmentStore {
public:
    static constexpr std::size_t kMaxSegments = 10000;
    static constexpr std::size_t kMaxBytes = 16 << 20;

    SegmentStore(std::size_t max_segments = kMaxSegments, std::size_t max_bytes = kMaxBytes)
        : segments_(max_segments, max_bytes) {}

    // `bytes` is what the segment cost to receive (its request body). Returns how many older
    // segments were dropped to make room; a segment over the whole budget is not kept.
    std::size_t add(std::int64_t interview_id, nlohmann::json chunk, std::size_t bytes);
    // The segments of one interview in the order they arrived; empty when there are none.
    std::vector<nlohmann::json> of(std::int64_t interview_id) const;

private:
    struct Segment {
        std::int64_t interview_id;
        nlohmann::json chunk;
    };
    mutable std::mutex mutex_;
    BoundedLog<Segment> segments_;
};

}  // namespace quorvel::devserver
