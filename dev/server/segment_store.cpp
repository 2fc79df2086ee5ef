/*
 * Puts a mutex around a bounded log shared by all interviews; reading one interview filters that
 * log, which keeps arrival order.
 */
#include "segment_store.hpp"

namespace quorvel::devserver {

std::size_t SegmentStore::add(std::int64_t interview_id, nlohmann::json chunk, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // Both readings happen under one lock, so the difference counts this call's drops alone.
    const std::size_t before = segments_.dropped();
    segments_.add({interview_id, std::move(chunk)}, bytes);
    return segments_.dropped() - before;
}

std::vector<nlohmann::json> SegmentStore::of(std::int64_t interview_id) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> chunks;
    for (auto& segment : segments_.items_where([&](const Segment& s) { return s.interview_id == interview_id; })) {
        chunks.push_back(std::move(segment.chunk));
    }
    return chunks;
}

}  // namespace quorvel::devserver
