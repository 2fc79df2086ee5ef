// The waits between connection attempts: doubling to the cap, jittered downwards only.

#include <gtest/gtest.h>

#include "stream/reconnect_backoff.hpp"

namespace quorvel::stream {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectBackoff, DoublesToTheCapWithJitterBelowEachStep) {
    for (unsigned seed = 0; seed < 50; ++seed) {
        ReconnectBackoff backoff(500ms, 5s, seed);
        const std::vector<std::chrono::milliseconds> nominal = {500ms, 1s, 2s, 4s, 5s, 5s, 5s};
        for (auto step : nominal) {
            auto wait = backoff.next();
            EXPECT_LE(wait, step) << "seed " << seed;
            EXPECT_GE(wait, step * 3 / 4) << "seed " << seed;
        }
        backoff.reset();
        EXPECT_LE(backoff.next(), 500ms);
    }
}

TEST(ReconnectBackoff, JitterSpreadsTheWaits) {
    ReconnectBackoff a(500ms, 5s, 1), b(500ms, 5s, 2);
    bool differ = false;
    for (int i = 0; i < 10; ++i) differ |= a.next() != b.next();
    EXPECT_TRUE(differ);
}

TEST(ReconnectBackoff, ACapBelowTheFirstWaitIsRaisedToIt) {
    ReconnectBackoff backoff(2s, 1s, 3);
    for (int i = 0; i < 5; ++i) EXPECT_LE(backoff.next(), 2s);
}

}  // namespace
}  // namespace quorvel::stream
