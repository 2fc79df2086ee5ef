#pragma once
// An echo canceller that records what it is given, in order, and marks what it processes: a
// near-end frame comes back with every sample halved (its gentle output too, unless a test
// says otherwise), so a test sees which samples went through it; lagging by `latency`
// samples, as a real canceller's output does, where a test says so.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/echo_canceller.hpp"

namespace quorvel::testing {

struct FakeEchoLog {
    std::mutex lock;
    // "F<first sample>" for a far-end frame, "N<first sample>@<delay ms>" for a near-end one.
    std::vector<std::string> calls;
    int made = 0;
    std::string make_error;  // non-empty: the factory fails with it
    // What each output divides the samples by; a test may change them between frames.
    int strong_divisor = 2;
    int gentle_divisor = 2;
    std::size_t latency = 0;  // read when a canceller is made

    std::vector<std::string> snapshot() {
        std::lock_guard guard(lock);
        return calls;
    }
};

class FakeEchoCanceller final : public platform::EchoCanceller {
public:
    explicit FakeEchoCanceller(std::shared_ptr<FakeEchoLog> log) : log_(std::move(log)), held_(log_->latency) {}

    void analyze_far(std::span<const std::int16_t, platform::kEchoFrameSamples> frame) override {
        std::lock_guard guard(log_->lock);
        log_->calls.push_back("F" + std::to_string(frame[0]));
    }
    void process_near(std::span<std::int16_t, platform::kEchoFrameSamples> frame,
                      std::span<std::int16_t, platform::kEchoFrameSamples> gentle, int delay_ms) override {
        std::lock_guard guard(log_->lock);
        log_->calls.push_back("N" + std::to_string(frame[0]) + "@" + std::to_string(delay_ms));
        std::vector<std::int16_t> lagged(held_);
        lagged.insert(lagged.end(), frame.begin(), frame.end());
        held_.assign(lagged.end() - static_cast<std::ptrdiff_t>(held_.size()), lagged.end());
        for (std::size_t i = 0; i < frame.size(); ++i) {
            gentle[i] = static_cast<std::int16_t>(lagged[i] / log_->gentle_divisor);
            frame[i] = static_cast<std::int16_t>(lagged[i] / log_->strong_divisor);
        }
    }
    std::size_t latency() const override { return held_.size(); }

private:
    std::shared_ptr<FakeEchoLog> log_;
    std::vector<std::int16_t> held_;  // the last `latency` samples given
};

inline platform::EchoCancellerFactory fake_echo_cancellers(std::shared_ptr<FakeEchoLog> log) {
    return [log]() -> Result<std::unique_ptr<platform::EchoCanceller>> {
        std::lock_guard guard(log->lock);
        if (!log->make_error.empty()) return fail(log->make_error);
        ++log->made;
        return std::unique_ptr<platform::EchoCanceller>(std::make_unique<FakeEchoCanceller>(log));
    };
}

}  // namespace quorvel::testing
