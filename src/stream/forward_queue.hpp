#pragma once
// The transcripts of one stream waiting to be forwarded to the backend, in order. Bounded: when
// it is full the oldest is dropped, since a backend that far behind is of no use to the live
// page, and the drops are counted so that they can be told in the log.

#include <cstddef>
#include <deque>
#include <optional>

#include <nlohmann/json.hpp>

namespace quorvel::stream {

class ForwardQueue {
public:
    explicit ForwardQueue(std::size_t capacity);

    // Queues the payload; at capacity the oldest waiting payload makes room.
    void push(nlohmann::json payload);
    std::optional<nlohmann::json> pop();
    std::size_t size() const { return waiting_.size(); }

    // Payloads dropped since the last call.
    std::size_t take_dropped();

private:
    std::size_t capacity_;
    std::deque<nlohmann::json> waiting_;
    std::size_t dropped_ = 0;
};

}  // namespace quorvel::stream
