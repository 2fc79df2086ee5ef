#include "audio/echo_stage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "audio/echo_plan.hpp"
#include "audio/echo_timeline.hpp"
#include "audio/pcm.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

// g++ 12 takes the coroutine frame's own operator delete for a mismatch once the stage's body
// inlines a few awaits (a known false positive of that compiler).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quorvel::audio {

namespace asio = boost::asio;

namespace {

std::vector<std::int16_t> samples_of(const AudioChunk& chunk) {
    std::vector<std::int16_t> out(chunk.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
    }
    return out;
}

// The plan, once known; the stage reads it from its own task.
struct PendingPlan {
    std::atomic<bool> ready{false};
    EchoPlan plan;
};

asio::awaitable<void> decide(EchoStageDeps deps, std::shared_ptr<PendingPlan> pending) {
    auto ask = [probe = deps.output_route] { return probe->default_output(); };
    auto route = co_await runtime::run_blocking(*deps.blocking_pool, std::move(ask));
    pending->plan = plan_echo(deps.mode, true, &route);
    pending->ready.store(true, std::memory_order_release);
}

// Takes every chunk that is waiting, the first awaited; empty once the queue is closed and
// drained. The last one taken has just arrived, and the others came back to back before it:
// each gets the moment its first sample was captured on that reckoning.
asio::awaitable<std::vector<std::pair<CaptureClock::time_point, AudioChunk>>> next_batch(AudioReceiver& mic) {
    std::vector<std::pair<CaptureClock::time_point, AudioChunk>> batch;
    auto first = co_await mic.receive();
    if (!first) co_return batch;
    batch.emplace_back(CaptureClock::time_point{}, std::move(*first));
    while (auto more = mic.try_receive()) batch.emplace_back(CaptureClock::time_point{}, std::move(*more));
    auto at = CaptureClock::now();
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        at -= span_of_samples(it->second.size() / 2);
        it->first = at;
    }
    co_return batch;
}

// The far end of what the microphone just heard may still be on its way: it is looked for
// every few milliseconds, for a bounded time, and only while the far end delivers.
asio::awaitable<void> await_far(EchoAligner& aligner, TimedReceiver& far, std::chrono::milliseconds bound) {
    const auto near_end = CaptureClock::now();
    const auto give_up = near_end + bound;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (aligner.waiting_for_far(near_end, CaptureClock::now()) && CaptureClock::now() < give_up) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        while (auto reference = far.try_receive()) aligner.far(*reference);
    }
}

void start_deciding(const asio::any_io_executor& executor, const EchoStageDeps& deps,
                    std::shared_ptr<PendingPlan> pending) {
    asio::co_spawn(executor, decide(deps, std::move(pending)), asio::detached);
}

// Until the plan is known (the server answers within its deadline), the microphone's chunks
// go on as they come, looked for every 10 ms.
asio::awaitable<void> pass_until_decided(const PendingPlan& pending, AudioReceiver& mic, TimedReceiver& far,
                                         AudioSender& out) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!pending.ready.load(std::memory_order_acquire)) {
        while (auto chunk = mic.try_receive()) out.try_send(std::move(*chunk));
        while (far.try_receive()) {
        }
        if (mic.closed_and_empty()) co_return;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<void> echo_stage(AudioReceiver mic, TimedReceiver far, AudioSender out, EchoStageDeps deps) {
    // Asking the server about the output may take a while: meanwhile the microphone's chunks
    // go on untouched, so that none waits in a queue that could fill.
    auto pending = std::make_shared<PendingPlan>();
    const bool available = static_cast<bool>(deps.cancellers);
    if (deps.mode != EchoMode::Auto || !available || !deps.output_route || deps.blocking_pool == nullptr) {
        pending->plan = plan_echo(deps.mode, available, nullptr);
        pending->ready.store(true, std::memory_order_release);
    } else {
        start_deciding(co_await asio::this_coro::executor, deps, pending);
    }
    if (!pending->ready.load(std::memory_order_acquire)) co_await pass_until_decided(*pending, mic, far, out);
    if (!pending->ready.load(std::memory_order_acquire)) co_return;  // the microphone ended first
    EchoPlan plan = std::move(pending->plan);
    std::unique_ptr<platform::EchoCanceller> canceller;
    if (plan.cancel) {
        auto made = deps.cancellers();
        if (made) {
            canceller = std::move(made.value());
        } else {
            plan = {false, false, "the echo canceller could not start: " + made.error()};
        }
    }
    logging::audio().info("{}", describe(plan));

    if (!canceller) {
        // The far end is not needed: its queue closes, and its producers drop what they offer.
        { TimedReceiver unused = std::move(far); }
        while (auto chunk = co_await mic.receive()) out.try_send(std::move(*chunk));
        co_return;
    }

    auto options = deps.options;
    options.only_while_heard = plan.only_while_heard;
    EchoAligner aligner(*canceller, options);
    for (;;) {
        auto batch = co_await next_batch(mic);
        while (auto reference = far.try_receive()) aligner.far(*reference);
        if (batch.empty()) break;
        co_await await_far(aligner, far, deps.max_far_wait);
        for (auto& [at, chunk] : batch) {
            auto cancelled = aligner.near(at, samples_of(chunk));
            if (!cancelled.empty()) out.try_send(i16_to_le_bytes(cancelled));
        }
    }
    if (auto held = aligner.flush(); !held.empty()) out.try_send(i16_to_le_bytes(held));
}

}  // namespace quorvel::audio
