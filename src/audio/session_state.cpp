#include "audio/session_state.hpp"

namespace quorvel::audio {

std::atomic<bool> IS_RECORDING{false};

namespace {
std::atomic<SessionId> latest_session{0};
// Makes "set the flag and number the session" one step for end_session, which must not clear
// a flag that a newer session has just set.
std::mutex numbering;
}  // namespace

StopSlot& STOP_TX() {
    static auto* slot = new StopSlot();  // never destroyed: detached tasks may outlive main
    return *slot;
}

std::optional<SessionId> begin_session() {
    std::lock_guard guard(numbering);
    bool expected = false;
    if (!IS_RECORDING.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return std::nullopt;
    }
    return latest_session.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool end_session(SessionId session) {
    std::lock_guard guard(numbering);
    if (latest_session.load(std::memory_order_acquire) != session) return false;
    IS_RECORDING.store(false, std::memory_order_release);
    return true;
}

bool session_running(SessionId session) {
    return IS_RECORDING.load(std::memory_order_acquire) && latest_session.load(std::memory_order_acquire) == session;
}

}  // namespace quorvel::audio
