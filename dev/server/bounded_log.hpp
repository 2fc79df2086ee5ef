#pragma once
// Items kept in arrival order within two limits, a count and a byte budget: the oldest go
// first when a new one needs room, so a long run keeps its latest record and a client that
// posts without end costs a bounded amount of memory. Not locked: its owner locks.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace quorvel::devserver {

template <class T>
class BoundedLog {
public:
    BoundedLog(std::size_t max_items, std::size_t max_bytes) : max_items_(max_items), max_bytes_(max_bytes) {}

    // Adds `item`, which costs `bytes`, after dropping the oldest items it needs room from.
    // An item over the whole byte budget is refused: false, and nothing changes.
    bool add(T item, std::size_t bytes) {
        if (bytes > max_bytes_ || max_items_ == 0) return false;
        while (!entries_.empty() && (entries_.size() >= max_items_ || bytes_ + bytes > max_bytes_)) {
            bytes_ -= entries_.front().second;
            entries_.pop_front();
            ++dropped_;
        }
        entries_.emplace_back(std::move(item), bytes);
        bytes_ += bytes;
        return true;
    }

    // The items that `keep` accepts, oldest first.
    template <class Keep>
    std::vector<T> items_where(Keep keep) const {
        std::vector<T> kept;
        for (const auto& [item, bytes] : entries_) {
            if (keep(item)) kept.push_back(item);
        }
        return kept;
    }
    std::vector<T> items() const {
        return items_where([](const T&) { return true; });
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }
    // How many items were dropped to make room, over the whole life of the log.
    std::size_t dropped() const { return dropped_; }

private:
    std::size_t max_items_;
    std::size_t max_bytes_;
    std::deque<std::pair<T, std::size_t>> entries_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace quorvel::devserver
