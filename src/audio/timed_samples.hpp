#pragma once
// Converted samples with the moment their first sample was captured, on the monotonic clock
// both sources share: how the system audio reaches the microphone's echo canceller.

#include <chrono>
#include <cstdint>
#include <vector>

namespace quorvel::audio {

using CaptureClock = std::chrono::steady_clock;

struct TimedSamples {
    CaptureClock::time_point first_sample_at{};
    std::vector<std::int16_t> samples;  // 16 kHz mono
};

}  // namespace quorvel::audio
