#pragma once
// The process-wide state of the capture session: the recording flag and the stop-signal slot.
// Sessions are numbered so that the leftovers of a stopped session can tell that a newer one
// has started and must neither end it nor keep running inside it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/loop_wake.hpp"
#include "audio/stop_signal.hpp"

namespace quorvel::audio {

extern std::atomic<bool> IS_RECORDING;

struct StopSlot {
    std::mutex lock;  // held only to put in or take out the sender
    std::optional<StopSender> sender;
};

// Created on first use.
StopSlot& STOP_TX();

using SessionId = std::uint64_t;

// Sets the flag if it was clear and numbers the new session; nothing when already recording.
std::optional<SessionId> begin_session();

// Clears the flag if `session` is still the latest; true when it was.
bool end_session(SessionId session);

// Clears the flag whichever session runs: the user's stop.
void stop_recording();

// A source's run condition: the flag is set and no newer session has begun.
bool session_running(SessionId session);

// While it lives, wakes `wake` at every change that can end a source's run condition (a begun
// or ended session, a stop), so that the source's loop need not poll for it.
class SessionWatch {
public:
    explicit SessionWatch(std::shared_ptr<LoopWake> wake);
    ~SessionWatch();
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

private:
    std::shared_ptr<LoopWake> wake_;
};

}  // namespace quorvel::audio
