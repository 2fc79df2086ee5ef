#pragma once
// An unattended run of the development page: what the server tells the page to do (start a
// session, later stop it) and the events the page reports having shown, for tests to read.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::devserver {

class PageSession {
public:
    explicit PageSession(std::optional<std::int64_t> autostart) : autostart_(autostart) {}

    // {"autostart": id or null, "stop": bool}
    nlohmann::json instructions() const;
    void request_stop();
    // Keeps at most kMaxEvents; later reports are dropped.
    void record(nlohmann::json event);
    std::vector<nlohmann::json> events() const;

    static constexpr std::size_t kMaxEvents = 10000;

private:
    const std::optional<std::int64_t> autostart_;
    mutable std::mutex mutex_;
    bool stop_ = false;
    std::vector<nlohmann::json> events_;
};

}  // namespace quorvel::devserver
