/*
 * Turns elapsed time into fragments owed, capped after a stall.
 */
#include "platform/pulse/fragment_pace.hpp"

namespace quorvel::platform::pulse {

std::uint64_t FragmentPace::due(std::uint64_t now) {
    if (now < started_) return 0;
    std::uint64_t total = (now - started_) / fragment_;
    const std::uint64_t limit = catch_up_ / fragment_ + 1;
    if (total > counted_ + limit) {
        // With limit 6, counted_ 0 and total 10, 4 are skipped and 6 returned.
        const std::uint64_t skipped = total - counted_ - limit;
        started_ += skipped * fragment_;
        total -= skipped;
    }
    return total - counted_;
}

}  // namespace quorvel::platform::pulse
