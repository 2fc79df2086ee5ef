#pragma once
// An unattended run of the development page: what the server tells the page to do (start a
// session, later stop it) and the events the page reports having shown, for tests to read.
// At most kMaxEvents events and kMaxBytes of request bodies are kept: the oldest are dropped
// to make room.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounded_log.hpp"

namespace quorvel::devserver {

class PageSession {
public:
    static constexpr std::size_t kMaxEvents = 10000;
    static constexpr std::size_t kMaxBytes = 16 << 20;

    explicit PageSession(std::optional<std::int64_t> autostart, std::size_t max_events = kMaxEvents,
                         std::size_t max_bytes = kMaxBytes)
        : autostart_(autostart), events_(max_events, max_bytes) {}

    // {"autostart": id or null, "stop": bool}
    nlohmann::json instructions() const;
    void request_stop();
    // `bytes` is what the report cost to receive (its request body). Returns how many older
    // events were dropped to make room; an event over the whole budget is not kept.
    std::size_t record(nlohmann::json event, std::size_t bytes);
    std::vector<nlohmann::json> events() const;

private:
    const std::optional<std::int64_t> autostart_;
    mutable std::mutex mutex_;
    bool stop_ = false;
    BoundedLog<nlohmann::json> events_;
};

}  // namespace quorvel::devserver
