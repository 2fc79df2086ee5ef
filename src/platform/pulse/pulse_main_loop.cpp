/*
 * Opens the connection to the sound server and turns libpulse's asynchronous replies into blocking
 * calls. The state callbacks run on the event thread and only signal; a caller sleeping in `wait`
 * then wakes and tests its condition again. `finish` builds on `wait` for a single request, while
 * `connect` uses it directly on the connection's state. The lock is held on entry to both and
 * released by libpulse during the sleep, which is what lets the event thread run the callbacks.
 */
#include "platform/pulse/pulse_main_loop.hpp"

#include <pulse/error.h>
#include <pulse/rtclock.h>

namespace quorvel::platform::pulse {

namespace {

const char* kClientName = "Quorvel";

void on_context_state(pa_context*, void* self) { static_cast<PulseMainLoop*>(self)->signal(); }

void on_operation_state(pa_operation*, void* self) { static_cast<PulseMainLoop*>(self)->signal(); }

struct DeadlineTimer {
    PulseMainLoop* loop;
    bool expired = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* timer = static_cast<DeadlineTimer*>(data);
    timer->expired = true;
    timer->loop->signal();
}

}  // namespace

// An early return may leave the loop or the context null; the destructor tests for both, so a
// half-built object is cleared up too.
Result<std::shared_ptr<PulseMainLoop>> PulseMainLoop::connect(std::chrono::milliseconds deadline) {
    std::shared_ptr<PulseMainLoop> self(new PulseMainLoop());
    self->loop_ = pa_threaded_mainloop_new();
    if (!self->loop_) return fail("cannot create the sound-server event loop");
    self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), kClientName);
    if (!self->context_) return fail("cannot create a sound-server connection");
    // Set before connecting, so that no change of state passes without a signal to the wait below.
    pa_context_set_state_callback(self->context_, on_context_state, self.get());
    if (pa_threaded_mainloop_start(self->loop_) < 0) return fail("cannot start the sound-server event loop");

    // Declared after `self` so that a failed return unlocks first: the destructor joins the event
    // thread, which needs this lock to finish.
    auto guard = self->lock();
    // Never start a server of our own: a machine without one has no audio to offer.
    if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail("cannot connect to the sound server: " + self->last_error());
    }
    const bool settled = self->wait([&] { return pa_context_get_state(self->context_) == PA_CONTEXT_READY; }, deadline);
    if (!settled) {
        if (pa_context_get_state(self->context_) == PA_CONTEXT_FAILED) {
            return fail("cannot connect to the sound server: " + self->last_error());
        }
        return fail("cannot connect to the sound server: no answer within " + std::to_string(deadline.count()) + " ms");
    }
    return self;
}

PulseMainLoop::~PulseMainLoop() {
    if (loop_) {
        {
            auto guard = lock();
            if (context_) {
                // Disconnecting changes the state, which would otherwise call back into an object
                // being destroyed.
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        }
        // Must run unlocked, hence the inner scope: it waits for the event thread to end, and that
        // thread may be waiting for the lock.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
}

bool PulseMainLoop::connected() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseMainLoop::last_error() const { return pa_strerror(pa_context_errno(context_)); }

std::string PulseMainLoop::stream_loss() const {
    return connected() ? "the device stopped or went away (" + last_error() + ")"
                       : "the connection to the sound server was lost (" + last_error() + ")";
}

bool PulseMainLoop::wait(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    DeadlineTimer timer{this};
    auto* api = pa_threaded_mainloop_get_api(loop_);
    // The timer counts in microseconds: the default 5000 ms becomes 5,000,000.
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(deadline).count());
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + usec, on_deadline, &timer);
    // Tested before the first sleep, because the condition may hold already and its signal may not
    // come again.
    bool holds = done();
    while (!holds && !timer.expired) {
        const auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
        pa_threaded_mainloop_wait(loop_);
        holds = done();
    }
    // The event points at `timer` in this frame, so it has to go before the return.
    if (event) api->time_free(event);
    return holds;
}

Result<void> PulseMainLoop::finish(pa_operation* operation, const std::string& what,
                                   std::chrono::milliseconds deadline) {
    if (!operation) return fail(what + " failed: " + last_error());
    pa_operation_set_state_callback(operation, on_operation_state, this);
    // Losing the connection cancels the operation: it has then ended without being done, and
    // counts as a failure.
    const bool ended = wait([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
    const bool done = ended && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    if (!done) {
        // Cancelling guarantees that the request's callback, which points into the caller's
        // frame, is never called after we return.
        pa_operation_cancel(operation);
    }
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    if (done) return {};
    if (!connected()) return fail(what + " failed: " + last_error());
    return fail(what + " failed: no answer from the sound server within " + std::to_string(deadline.count()) + " ms");
}

}  // namespace quorvel::platform::pulse
