#include "platform/pulse/monitor_latency_hold.hpp"

#include <pulse/subscribe.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
    bool look_again = false;        // the server's outputs changed or a recording ended
    std::vector<std::string> lost;  // monitors whose recording ended

    void tell(std::string lost_monitor = {}) {
        std::lock_guard guard(lock);
        look_again = true;
        if (!lost_monitor.empty()) lost.push_back(std::move(lost_monitor));
        changed.notify_all();
    }
};

namespace {

using State = MonitorLatencyHold::State;

void on_server_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    static_cast<State*>(data)->tell();
}

// Every output's monitor, under the connection's lock; nothing on a server that needs no hold.
Result<std::optional<std::vector<std::string>>> monitors_to_hold(PulseMainLoop& loop) {
    auto defaults = query_defaults(loop);
    if (!defaults) return defaults.failure();
    // PipeWire's graph runs at its own quantum, not as far ahead as its streams allow.
    if (defaults->server.find("PipeWire") != std::string::npos) return std::optional<std::vector<std::string>>();
    auto sinks = query_sinks(loop);
    if (!sinks) return sinks.failure();
    std::vector<std::string> monitors;
    for (const auto& sink : *sinks) monitors.push_back(sink.monitor_source);
    return std::optional(std::move(monitors));
}

enum class Held { kUntilTheConnectionEnded, kNothingToHold };

// One connection's worth: holds the request on every output's monitor until the owner goes or
// the connection fails. A server event or a held recording's end wakes the thread; while some
// output is not held (its monitor refused, a query failed), it looks again every `retry`, which
// is also how it notices a connection that died meanwhile.
Held hold_while_connected(State& state, std::chrono::milliseconds retry) {
    auto loop = PulseMainLoop::connect();
    if (!loop) return Held::kUntilTheConnectionEnded;
    {
        auto guard = (*loop)->lock();
        pa_context_set_subscribe_callback((*loop)->context(), on_server_event, &state);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
        auto subscribed = (*loop)->finish(pa_context_subscribe((*loop)->context(), mask, nullptr, nullptr),
                                          "following the sound server's outputs");
        if (!subscribed) return Held::kUntilTheConnectionEnded;
    }
    const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, 48000, 1};
    std::map<std::string, std::unique_ptr<PulseRecordStream>> held;
    Held outcome = Held::kUntilTheConnectionEnded;
    for (;;) {
        Result<std::optional<std::vector<std::string>>> wanted = fail("");
        {
            auto guard = (*loop)->lock();
            wanted = monitors_to_hold(**loop);
        }
        bool complete = false;
        if (!wanted) {
            if (!(*loop)->connected()) break;
        } else if (!*wanted) {
            outcome = Held::kNothingToHold;
            break;
        } else {
            complete = true;
            for (const auto& monitor : **wanted) {
                if (held.contains(monitor)) continue;
                auto opened = PulseRecordStream::open(
                    *loop, monitor, sample, [](const void*, std::size_t) {},
                    [&state, monitor](const std::string&) { state.tell(monitor); });
                if (opened) {
                    held.emplace(monitor, std::move(opened.value()));
                } else {
                    complete = false;
                }
            }
            // The outputs that went are let go after the new ones are held.
            std::erase_if(held, [&](const auto& entry) {
                return std::find((*wanted)->begin(), (*wanted)->end(), entry.first) == (*wanted)->end();
            });
        }
        std::vector<std::string> lost;
        {
            std::unique_lock guard(state.lock);
            const auto woken = [&] { return state.stopping || state.look_again; };
            if (complete) {
                state.changed.wait(guard, woken);
            } else {
                state.changed.wait_for(guard, retry, woken);
            }
            state.look_again = false;
            if (state.stopping) break;
            lost = std::exchange(state.lost, {});
        }
        for (const auto& monitor : lost) held.erase(monitor);
    }
    held.clear();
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
                state->lost.clear();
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
