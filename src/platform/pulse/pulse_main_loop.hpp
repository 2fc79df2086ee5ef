#pragma once
// One connection to the sound server with its own event thread (libpulse's threaded main
// loop). Every libpulse call on the connection is made under the loop's lock; every wait on
// the server has a deadline and gives up as soon as the connection fails, so a server that
// dies or never answers cannot hang a caller.

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace quorvel::platform::pulse {

// How long one request to the server may take before it counts as failed.
inline constexpr std::chrono::milliseconds kServerDeadline{5000};

class PulseMainLoop {
public:
    // Connects to the server libpulse would pick (PULSE_SERVER, the user's session server);
    // never starts one.
    static Result<std::shared_ptr<PulseMainLoop>> connect(std::chrono::milliseconds deadline = kServerDeadline);
    ~PulseMainLoop();
    PulseMainLoop(const PulseMainLoop&) = delete;
    PulseMainLoop& operator=(const PulseMainLoop&) = delete;

    // Held around every libpulse call on this connection. Never taken on the loop's own thread
    // (callbacks already run under it).
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };
    [[nodiscard]] Lock lock() { return Lock(loop_); }

    pa_context* context() const { return context_; }
    // For further connections served by the same event thread.
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    bool connected() const;  // under the lock
    // The server's text for the last failure on this connection; under the lock.
    std::string last_error() const;
    // Under the lock: in plain words, why a stream on this connection ended (the page shows it
    // when a source is lost).
    std::string stream_loss() const;

    // Under the lock: sleeps until `done` holds, the connection fails or the deadline passes.
    // Callbacks that change what `done` looks at must call `signal`. True when `done` holds.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds deadline = kServerDeadline);
    // Under the lock: waits for `operation` (taking ownership of it) to finish. `what` names
    // the request in the error text.
    Result<void> finish(pa_operation* operation, const std::string& what,
                        std::chrono::milliseconds deadline = kServerDeadline);
    // Wakes every `wait`; callable from callbacks on the loop's thread.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

private:
    PulseMainLoop() = default;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

using PulseMainLoopPtr = std::shared_ptr<PulseMainLoop>;

}  // namespace quorvel::platform::pulse
