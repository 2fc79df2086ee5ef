#pragma once
// How long to wait before the next attempt at something that failed (a connection, a device):
// doubling from `initial` up to `cap`, each wait shortened by a random part of up to a quarter,
// so that clients that failed together (two speakers, every client of a proxy that has just come
// back) do not all knock at the same instant.

#include <chrono>
#include <random>

namespace quorvel {

class Backoff {
public:
    using Duration = std::chrono::steady_clock::duration;

    Backoff(Duration initial, Duration cap, unsigned seed = std::random_device{}());

    Duration next();
    void reset() { failures_ = 0; }

private:
    Duration initial_;
    Duration cap_;
    int failures_ = 0;
    std::minstd_rand random_;
};

}  // namespace quorvel
