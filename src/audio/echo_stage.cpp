#include "audio/echo_stage.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "audio/echo_plan.hpp"
#include "audio/pcm.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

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

CaptureClock::duration span_of(std::size_t bytes) {
    return std::chrono::duration_cast<CaptureClock::duration>(std::chrono::nanoseconds(bytes / 2 * 62500));
}

asio::awaitable<EchoPlan> decide(const EchoStageDeps& deps) {
    const bool available = static_cast<bool>(deps.cancellers);
    if (deps.mode != EchoMode::Auto || !available || !deps.output_route || deps.blocking_pool == nullptr) {
        co_return plan_echo(deps.mode, available, nullptr);
    }
    auto ask = [probe = deps.output_route] { return probe->default_output(); };
    auto route = co_await runtime::run_blocking(*deps.blocking_pool, std::move(ask));
    co_return plan_echo(deps.mode, available, &route);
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
        at -= span_of(it->second.size());
        it->first = at;
    }
    co_return batch;
}

}  // namespace

asio::awaitable<void> echo_stage(AudioReceiver mic, TimedReceiver far, AudioSender out, EchoStageDeps deps) {
    EchoPlan plan = co_await decide(deps);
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
        for (auto& [at, chunk] : batch) {
            if (aligner.idle(at)) {
                // Untouched, in the chunks it came in, after what was held back.
                if (auto held = aligner.flush(); !held.empty()) out.try_send(i16_to_le_bytes(held));
                out.try_send(std::move(chunk));
                continue;
            }
            auto cancelled = aligner.near(at, samples_of(chunk));
            if (!cancelled.empty()) out.try_send(i16_to_le_bytes(cancelled));
        }
    }
    if (auto held = aligner.flush(); !held.empty()) out.try_send(i16_to_le_bytes(held));
}

}  // namespace quorvel::audio
