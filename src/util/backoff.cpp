#include "util/backoff.hpp"

#include <algorithm>

namespace quorvel {

Backoff::Backoff(Duration initial, Duration cap, unsigned seed)
    : initial_(std::max(initial, Duration{1})), cap_(std::max(cap, initial_)), random_(seed) {}

Backoff::Duration Backoff::next() {
    Duration nominal = initial_;
    for (int i = 0; i < failures_ && nominal < cap_; ++i) nominal *= 2;
    nominal = std::min(nominal, cap_);
    // Past the cap the doubling has nothing left to do; the count stays small.
    if (nominal < cap_) ++failures_;
    std::uniform_int_distribution<Duration::rep> jitter(0, nominal.count() / 4);
    return nominal - Duration{jitter(random_)};
}

}  // namespace quorvel
