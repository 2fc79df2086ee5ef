#pragma once
// How long a speaker waits before its next connection attempt: doubling from `initial` up to
// `cap`, each wait shortened by a random part of up to a quarter, so that the two speakers (and
// every client of a proxy that has just come back) do not all knock at the same instant.

#include <chrono>
#include <random>

namespace quorvel::stream {

class ReconnectBackoff {
public:
    using Duration = std::chrono::steady_clock::duration;

    ReconnectBackoff(Duration initial, Duration cap, unsigned seed = std::random_device{}());

    Duration next();
    void reset() { failures_ = 0; }

private:
    Duration initial_;
    Duration cap_;
    int failures_ = 0;
    std::minstd_rand random_;
};

}  // namespace quorvel::stream
