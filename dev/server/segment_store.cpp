#include "segment_store.hpp"

namespace quorvel::devserver {

void SegmentStore::add(std::int64_t interview_id, nlohmann::json chunk) {
    std::lock_guard lock(mutex_);
    segments_[interview_id].push_back(std::move(chunk));
}

std::vector<nlohmann::json> SegmentStore::of(std::int64_t interview_id) const {
    std::lock_guard lock(mutex_);
    const auto it = segments_.find(interview_id);
    return it == segments_.end() ? std::vector<nlohmann::json>{} : it->second;
}

}  // namespace quorvel::devserver
