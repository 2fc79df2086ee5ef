/*
 * Places each delivery at the running end of the timeline, then advances that end by its sample
 * count. Stamps only correct the end: by a restart, a move earlier or a move later.
 */
#include "audio/echo_timeline.hpp"

#include <algorithm>

namespace quorvel::audio {

void EchoTimeline::open_window(CaptureClock::time_point at) {
    window_start_ = at;
    // Starting at the maximum lets the first late delivery set the minimum.
    least_late_ = CaptureClock::duration::max();
}

EchoTimeline::Placed EchoTimeline::place(CaptureClock::time_point stamped, std::size_t samples) {
    Placed placed;
    const auto late = stamped - end_;
    if (!started_ || late > options_.max_gap || late < -CaptureClock::duration(options_.max_gap)) {
        started_ = true;
        placed.restarted = true;
        end_ = stamped;
        open_window(stamped);
    } else if (late < CaptureClock::duration::zero()) {
        // Its samples were captured by the time it was stamped: the timeline was late.
        placed.moved = late;
        end_ = stamped;
        open_window(stamped);
    } else {
        least_late_ = std::min(least_late_, late);
        if (stamped - window_start_ >= options_.window) {
            // Moves by the smallest lateness: deliveries 50, 35 and 60 ms late shift the end by 35
            // ms.
            if (least_late_ > options_.tolerance) {
                placed.moved = least_late_;
                end_ += least_late_;
            }
            open_window(stamped);
        }
    }
    placed.at = end_;
    end_ += span_of_samples(samples);
    return placed;
}

}  // namespace quorvel::audio
