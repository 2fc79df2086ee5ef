/*
 * Keeps the page's instructions and its reported events under one mutex, so requests handled on
 * different network threads can read and change them.
 */
#include "page_session.hpp"

namespace quorvel::devserver {

nlohmann::json PageSession::instructions() const {
    std::lock_guard lock(mutex_);
    // A missing id becomes JSON null, so the "autostart" key is present either way.
    return {{"autostart", autostart_ ? nlohmann::json(*autostart_) : nlohmann::json(nullptr)}, {"stop", stop_}};
}

void PageSession::request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
}

std::size_t PageSession::record(nlohmann::json event, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    // The log counts drops over its whole life; the difference, taken under one lock, is what this
    // event pushed out.
    const std::size_t before = events_.dropped();
    events_.add(std::move(event), bytes);
    return events_.dropped() - before;
}

std::vector<nlohmann::json> PageSession::events() const {
    std::lock_guard lock(mutex_);
    return events_.items();
}

}  // namespace quorvel::devserver
