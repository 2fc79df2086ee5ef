/*
 * Records events and replies under a mutex and wakes waiting tests through a condition variable.
 * Changes are made under the lock, so a waiter cannot miss one, and readers get copies that later
 * events do not alter.
 */
#include "fakes/fake_app.hpp"

namespace quorvel::testing {

void FakeApp::emit(std::string_view event, const nlohmann::json& payload) {
    {
        std::lock_guard guard(lock_);
        events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
}

std::vector<RecordedEvent> FakeApp::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

std::vector<RecordedEvent> FakeApp::events_named(std::string_view name) const {
    std::lock_guard guard(lock_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::size_t FakeApp::count(std::string_view name) const { return events_named(name).size(); }

// Counts over the whole record, so events from before the call are included and an early one is
// not missed. Returns false if the deadline passes first.
bool FakeApp::wait_for(std::string_view name, std::size_t times, std::chrono::milliseconds deadline) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, deadline, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_) seen += e.name == name;
        return seen >= times;
    });
}

void FakeReply::resolve(const nlohmann::json& value) {
    {
        std::lock_guard guard(lock_);
        // The first answer stays; a later resolve or reject is dropped.
        if (!answer_) answer_ = Answer{true, value, {}};
    }
    changed_.notify_all();
}

void FakeReply::reject(const std::string& message) {
    {
        std::lock_guard guard(lock_);
        if (!answer_) answer_ = Answer{false, nullptr, message};
    }
    changed_.notify_all();
}

std::optional<Answer> FakeReply::wait(std::chrono::milliseconds deadline) const {
    std::unique_lock guard(lock_);
    // The result can be ignored: after a timeout answer_ is still empty, which tells the caller.
    changed_.wait_for(guard, deadline, [&] { return answer_.has_value(); });
    return answer_;
}

std::optional<Answer> FakeReply::answer() const {
    std::lock_guard guard(lock_);
    return answer_;
}

}  // namespace quorvel::testing
