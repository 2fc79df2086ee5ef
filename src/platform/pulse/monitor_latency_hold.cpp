#include "platform/pulse/monitor_latency_hold.hpp"

#include <pulse/subscribe.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_queries.hpp"
#include "platform/pulse/pulse_record_stream.hpp"

namespace quorvel::platform::pulse {

// Shared by the owner and the thread, which may outlive it. The server's callbacks run under the
// connection's lock and take `lock` after it; the thread never holds `lock` while it takes the
// connection's.
struct MonitorLatencyHold::State {
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    bool look_again = false;  // the server's defaults changed or the recording ended
    bool lost = false;        // the recording ended

    void tell(bool recording_lost) {
        std::lock_guard guard(lock);
        look_again = true;
        lost = lost || recording_lost;
        changed.notify_all();
    }
};

namespace {

using State = MonitorLatencyHold::State;

void on_server_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    static_cast<State*>(data)->tell(false);
}

// The default output's monitor, under the connection's lock; "" where nothing needs holding.
Result<std::string> default_monitor(PulseMainLoop& loop) {
    auto defaults = query_defaults(loop);
    if (!defaults) return defaults.failure();
    // PipeWire's graph runs at its own quantum, not as far ahead as its streams allow.
    if (defaults->server.find("PipeWire") != std::string::npos) return std::string();
    auto sinks = query_sinks(loop);
    if (!sinks) return sinks.failure();
    const auto found =
        std::find_if(sinks->begin(), sinks->end(), [&](const SinkInfo& sink) { return sink.name == defaults->sink; });
    if (found == sinks->end()) return fail("there is no default output");
    return found->monitor_source;
}

enum class Held { kUntilTheConnectionEnded, kNothingToHold };

// One connection's worth: holds the request on whatever is the default monitor until the owner
// goes or the connection fails. A server event or the held recording's end wakes the thread;
// while what is held is not the default monitor (no output, the monitor refused, a query
// failed), it looks again every `retry`, which is also how it notices a connection that died
// meanwhile.
Held hold_while_connected(State& state, std::chrono::milliseconds retry) {
    auto loop = PulseMainLoop::connect();
    if (!loop) return Held::kUntilTheConnectionEnded;
    {
        auto guard = (*loop)->lock();
        pa_context_set_subscribe_callback((*loop)->context(), on_server_event, &state);
        auto subscribed =
            (*loop)->finish(pa_context_subscribe((*loop)->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr),
                            "following the sound server's defaults");
        if (!subscribed) return Held::kUntilTheConnectionEnded;
    }
    const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, 48000, 1};
    std::string held;
    std::unique_ptr<PulseRecordStream> recording;
    Held outcome = Held::kUntilTheConnectionEnded;
    for (;;) {
        Result<std::string> monitor = fail("");
        {
            auto guard = (*loop)->lock();
            monitor = default_monitor(**loop);
        }
        if (!monitor) {
            if (!(*loop)->connected()) break;
        } else if (monitor->empty()) {
            outcome = Held::kNothingToHold;
            break;
        } else if (*monitor != held) {
            // The new request stands before the old one goes, so the sink never re-plans longer.
            auto opened = PulseRecordStream::open(
                *loop, *monitor, sample, [](const void*, std::size_t) {},
                [&state](const std::string&) { state.tell(true); });
            if (opened) {
                recording = std::move(opened.value());
                held = *monitor;
            }
        }
        bool lost = false;
        {
            std::unique_lock guard(state.lock);
            const auto woken = [&] { return state.stopping || state.look_again; };
            if (monitor && *monitor == held) {
                state.changed.wait(guard, woken);
            } else {
                state.changed.wait_for(guard, retry, woken);
            }
            state.look_again = false;
            if (state.stopping) break;
            lost = std::exchange(state.lost, false);
        }
        if (lost) {
            recording.reset();
            held.clear();
        }
    }
    recording.reset();
    auto guard = (*loop)->lock();
    pa_context_set_subscribe_callback((*loop)->context(), nullptr, nullptr);
    return outcome;
}

}  // namespace

MonitorLatencyHold::MonitorLatencyHold(std::chrono::milliseconds retry) : state_(std::make_shared<State>()) {
    try {
        std::thread([state = state_, retry] {
            for (;;) {
                if (hold_while_connected(*state, retry) == Held::kNothingToHold) return;
                std::unique_lock guard(state->lock);
                if (state->changed.wait_for(guard, retry, [&] { return state->stopping; })) return;
                state->look_again = false;
                state->lost = false;
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no hold: captures still work, and on PulseAudio may start late.
    }
}

MonitorLatencyHold::~MonitorLatencyHold() {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    state_->changed.notify_all();
}

}  // namespace quorvel::platform::pulse
