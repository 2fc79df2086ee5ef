/*
 * Holds waiting payloads first in, first out, and counts the ones pushed out.
 */
#include "stream/forward_queue.hpp"

#include <utility>

namespace quorvel::stream {

// Zero becomes 1, since push would otherwise call pop_front on an empty deque.
ForwardQueue::ForwardQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void ForwardQueue::push(nlohmann::json payload) {
    if (waiting_.size() >= capacity_) {
        waiting_.pop_front();
        ++dropped_;
    }
    waiting_.push_back(std::move(payload));
}

std::optional<nlohmann::json> ForwardQueue::pop() {
    if (waiting_.empty()) return std::nullopt;
    auto payload = std::move(waiting_.front());
    waiting_.pop_front();
    return payload;
}

std::size_t ForwardQueue::take_dropped() { return std::exchange(dropped_, 0); }

}  // namespace quorvel::stream
