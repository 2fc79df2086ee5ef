#pragma once
// Where one source's samples lie on the capture clock, for the echo canceller. A source's
// samples are continuous, and each delivery is stamped when code got to it, which is never
// before its samples were captured and, on a busy machine, often well after: the timeline
// follows the sample count from the earliest deliveries seen. It moves earlier at once when a
// delivery comes earlier than it says, and later only when every delivery for a whole window
// has come later (a gap in the source, or its clock running slower than the machine's), so that
// late deliveries never move it. Not thread-safe: one stage owns it.

#include <chrono>
#include <cstddef>

#include "audio/timed_samples.hpp"

namespace quorvel::audio {

struct EchoTimelineOptions {
    // A delivery this far from the timeline, either way, is a source that restarted.
    std::chrono::milliseconds max_gap{1000};
    // How long every delivery must have come later than the timeline before it moves later.
    std::chrono::milliseconds window{2000};
    // Lateness below this never moves it: the deliveries' own jitter.
    std::chrono::milliseconds tolerance{20};
};

class EchoTimeline {
public:
    struct Placed {
        CaptureClock::time_point at;     // of the delivery's first sample
        CaptureClock::duration moved{};  // how far the timeline moved before it, either way
        bool restarted = false;          // the first delivery, or one after a restart
    };

    explicit EchoTimeline(EchoTimelineOptions options = {}) : options_(options) {}

    // A delivery of `samples` samples (16 kHz) whose first sample was captured at `stamped`,
    // as far as its stamp knows.
    Placed place(CaptureClock::time_point stamped, std::size_t samples);

    bool started() const { return started_; }
    // Just after the last sample placed.
    CaptureClock::time_point end() const { return end_; }

private:
    void open_window(CaptureClock::time_point at);

    EchoTimelineOptions options_;
    bool started_ = false;
    CaptureClock::time_point end_{};
    CaptureClock::time_point window_start_{};
    CaptureClock::duration least_late_{};  // of the deliveries since window_start_
};

// 16 kHz: 62.5 µs a sample.
constexpr CaptureClock::duration span_of_samples(std::size_t samples) {
    return std::chrono::duration_cast<CaptureClock::duration>(std::chrono::nanoseconds(samples * 62500));
}

}  // namespace quorvel::audio
