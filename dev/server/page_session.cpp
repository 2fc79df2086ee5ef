#include "page_session.hpp"

namespace quorvel::devserver {

nlohmann::json PageSession::instructions() const {
    std::lock_guard lock(mutex_);
    return {{"autostart", autostart_ ? nlohmann::json(*autostart_) : nlohmann::json(nullptr)},
            {"stop", stop_}};
}

void PageSession::request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
}

void PageSession::record(nlohmann::json event) {
    std::lock_guard lock(mutex_);
    if (events_.size() < kMaxEvents) events_.push_back(std::move(event));
}

std::vector<nlohmann::json> PageSession::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace quorvel::devserver
