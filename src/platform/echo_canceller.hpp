#pragma once
// An acoustic echo canceller: it learns how what the computer plays (the far end) comes back
// through the room into the microphone (the near end), and takes that out of the near end.
// Frames are 10 ms of 16 kHz mono 16-bit samples. One thread uses an instance at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/result.hpp"

namespace quorvel::platform {

inline constexpr std::size_t kEchoFrameSamples = 160;

// A frame's level: the mean of its samples' squares (32 is about -60 dBFS, 32 squared its floor).
inline double mean_square(std::span<const std::int16_t, kEchoFrameSamples> frame) {
    double sum = 0;
    for (const std::int16_t s : frame) sum += static_cast<double>(s) * s;
    return sum / kEchoFrameSamples;
}

class EchoCanceller {
public:
    virtual ~EchoCanceller() = default;
    // One far-end frame, in the order they played.
    virtual void analyze_far(std::span<const std::int16_t, kEchoFrameSamples> frame) = 0;
    // One near-end frame, cancelled two ways: in place with strong suppression of what the
    // filter leaves (no word of the far end gets through, nor much of a near-end voice talking
    // over it), and into `gentle` keeping such a voice, with a little of the echo. `delay_ms` is
    // how long after its far-end frame was given an echo is expected in the near end, as far
    // as the caller knows.
    virtual void process_near(std::span<std::int16_t, kEchoFrameSamples> frame,
                              std::span<std::int16_t, kEchoFrameSamples> gentle, int delay_ms) = 0;
    // How many samples both outputs lag the frames given: a frame's output ends with its own
    // first kEchoFrameSamples - latency() samples, after the last latency() of the frame before.
    virtual std::size_t latency() const = 0;
};

// A fresh canceller per session; fails when the library cannot set one up.
using EchoCancellerFactory = std::function<Result<std::unique_ptr<EchoCanceller>>()>;

}  // namespace quorvel::platform
