#pragma once
// The adaptive linear filter of Speex's echo canceller (MDF), without its residual echo
// suppression: it takes out of the near end what a linear room response of the far end
// explains, and leaves the rest, a voice talking over the far end included, at its level. What
// it leaves of the echo is some 10-20 dB down once it has learned the room, not silence.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/echo_canceller.hpp"
#include "util/result.hpp"

namespace quorvel::platform::speex {

class SpeexEchoFilter {
public:
    // `tail`: how far after a far-end frame its echo may still be heard, in samples.
    static Result<SpeexEchoFilter> make(int tail);

    SpeexEchoFilter(SpeexEchoFilter&&) noexcept;
    SpeexEchoFilter& operator=(SpeexEchoFilter&&) noexcept;
    ~SpeexEchoFilter();

    // One far-end frame, in the order they played.
    void analyze_far(std::span<const std::int16_t, kEchoFrameSamples> frame);
    // One near-end frame, filtered in place against the far end given so far: the filter
    // pairs each near frame with the newest far frame, and learns the rest of the delay.
    void filter(std::span<std::int16_t, kEchoFrameSamples> frame);

private:
    struct State;
    explicit SpeexEchoFilter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::platform::speex
