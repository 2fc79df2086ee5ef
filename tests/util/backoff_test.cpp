// The waits between attempts: doubling to the cap, jittered downwards only.

#include <gtest/gtest.h>

#include "util/backoff.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesToTheCapWithJitterBelowEachStep) {
    for (unsigned seed = 0; seed < 50; ++seed) {
        Backoff backoff(500ms, 5s, seed);
        const std::vector<std::chrono::milliseconds> nominal = {500ms, 1s, 2s, 4s, 5s, 5s, 5s};
        for (auto step : nominal) {
            auto wait = backoff.next();
            EXPECT_LE(wait, step) << "seed " << seed;
            // Jitter may take off at most a quarter: a 500ms step gives a wait between 375ms and
            // 500ms.
            EXPECT_GE(wait, step * 3 / 4) << "seed " << seed;
        }
        // Seven waits have reached the 5s step by now, where even the shortest is 3750ms, so the
        // 500ms bound below holds only if reset returns to the first step.
        backoff.reset();
        EXPECT_LE(backoff.next(), 500ms);
    }
}

TEST(Backoff, JitterSpreadsTheWaits) {
    Backoff a(500ms, 5s, 1), b(500ms, 5s, 2);
    bool differ = false;
    for (int i = 0; i < 10; ++i) differ |= a.next() != b.next();
    EXPECT_TRUE(differ);
}

TEST(Backoff, ACapBelowTheFirstWaitIsRaisedToIt) {
    Backoff backoff(2s, 1s, 3);
    // A second wait doubled to 4s would be at least 3s after jitter and break this bound.
    for (int i = 0; i < 5; ++i) EXPECT_LE(backoff.next(), 2s);
}

}  // namespace
}  // namespace quorvel
