#pragma once
// When the next fragment of a sum is due, by a monotonic clock in microseconds: one fragment
// per fragment length since the start, so that timers that fire late (a busy machine) are
// made up for with fragments delivered at once and the sum keeps the clock's rate exactly. A
// stall longer than the inputs can keep (a suspended machine) is skipped instead of being
// made up with silence.

#include <cstdint>

namespace quorvel::platform::pulse {

class FragmentPace {
public:
    FragmentPace(std::uint64_t fragment_usec, std::uint64_t longest_catch_up_usec)
        : fragment_(fragment_usec), catch_up_(longest_catch_up_usec) {}

    void start(std::uint64_t now) {
        started_ = now;
        counted_ = 0;
    }
    // The fragments that have come due by `now` and not been taken yet.
    std::uint64_t due(std::uint64_t now);
    void take(std::uint64_t fragments) { counted_ += fragments; }
    // When the next one not taken is due.
    std::uint64_t next_due() const { return started_ + (counted_ + 1) * fragment_; }

private:
    std::uint64_t fragment_;
    std::uint64_t catch_up_;
    std::uint64_t started_ = 0;  // moved forward past skipped stalls
    std::uint64_t counted_ = 0;  // fragments since `started_`
};

}  // namespace quorvel::platform::pulse
