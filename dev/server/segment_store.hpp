#pragma once
// The transcript segments the analysis backend received, kept per interview for the page.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::devserver {

class SegmentStore {
public:
    void add(std::int64_t interview_id, nlohmann::json chunk);
    // The segments of one interview in the order they arrived; empty when there are none.
    std::vector<nlohmann::json> of(std::int64_t interview_id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::vector<nlohmann::json>> segments_;
};

}  // namespace quorvel::devserver
