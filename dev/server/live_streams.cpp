#include "live_streams.hpp"

#include <vector>

namespace quorvel::devserver {

std::uint64_t LiveStreams::add(Sink sink) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    sinks_.emplace(id, std::move(sink));
    return id;
}

void LiveStreams::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sinks_.erase(id);
}

std::size_t LiveStreams::broadcast(const ProxyNotice& notice) {
    std::vector<Sink> sinks;
    {
        // Sinks run outside the lock: one may end its stream, which removes it from here.
        std::lock_guard lock(mutex_);
        for (const auto& [id, sink] : sinks_) sinks.push_back(sink);
    }
    for (const auto& sink : sinks) sink(notice);
    return sinks.size();
}

std::size_t LiveStreams::size() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

}  // namespace quorvel::devserver
