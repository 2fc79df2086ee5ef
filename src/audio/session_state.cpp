#include "audio/session_state.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::audio {

std::atomic<bool> IS_RECORDING{false};

namespace {
std::atomic<SessionId> latest_session{0};
// Makes "set the flag and number the session" one step for end_session, which must not clear
// a flag that a newer session has just set.
std::mutex numbering;

struct Watchers {
    std::mutex lock;  // held only to add, remove or copy the list
    std::vector<std::shared_ptr<LoopWake>> wakes;
};

Watchers& watchers() {
    static auto* list = new Watchers();  // never destroyed: detached sources may outlive main
    return *list;
}

// Called after the change, with no lock held: a woken loop looks at the state at once.
void wake_watchers() {
    std::vector<std::shared_ptr<LoopWake>> wakes;
    {
        auto& list = watchers();
        std::lock_guard guard(list.lock);
        wakes = list.wakes;
    }
    for (auto& wake : wakes) wake->wake();
}
}  // namespace

StopSlot& STOP_TX() {
    static auto* slot = new StopSlot();  // never destroyed: detached tasks may outlive main
    return *slot;
}

std::optional<SessionId> begin_session() {
    std::optional<SessionId> begun;
    {
        std::lock_guard guard(numbering);
        bool expected = false;
        if (!IS_RECORDING.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return std::nullopt;
        }
        begun = latest_session.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    wake_watchers();  // the leftovers of an older session must end
    return begun;
}

bool end_session(SessionId session) {
    {
        std::lock_guard guard(numbering);
        if (latest_session.load(std::memory_order_acquire) != session) return false;
        IS_RECORDING.store(false, std::memory_order_release);
    }
    wake_watchers();
    return true;
}

void stop_recording() {
    IS_RECORDING.store(false, std::memory_order_release);
    wake_watchers();
}

bool session_running(SessionId session) {
    return IS_RECORDING.load(std::memory_order_acquire) && latest_session.load(std::memory_order_acquire) == session;
}

SessionWatch::SessionWatch(std::shared_ptr<LoopWake> wake) : wake_(std::move(wake)) {
    auto& list = watchers();
    std::lock_guard guard(list.lock);
    list.wakes.push_back(wake_);
}

SessionWatch::~SessionWatch() {
    auto& list = watchers();
    std::lock_guard guard(list.lock);
    list.wakes.erase(std::find(list.wakes.begin(), list.wakes.end(), wake_));
}

}  // namespace quorvel::audio
