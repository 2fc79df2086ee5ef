#include <gtest/gtest.h>

#include "platform/pulse/fragment_pace.hpp"

namespace quorvel::platform::pulse {
namespace {

// Fragments of 40 (microseconds here, for short figures), stalls of up to 200 made up for.
// Takes whatever is due, as the sum's clock does.
std::uint64_t take_due(FragmentPace& pace, std::uint64_t now) {
    const auto due = pace.due(now);
    pace.take(due);
    return due;
}

// Fragments of 40 (microseconds here, for short figures), stalls of up to 200 made up for.
TEST(FragmentPace, OneFragmentPerLengthLateTimersMadeUpLongStallsSkipped) {
    FragmentPace pace(40, 200);
    pace.start(1000);
    EXPECT_EQ(pace.next_due(), 1040u);
    EXPECT_EQ(take_due(pace, 1039), 0u) << "not yet";
    EXPECT_EQ(take_due(pace, 1040), 1u);
    EXPECT_EQ(take_due(pace, 1040), 0u) << "taken once";
    EXPECT_EQ(pace.next_due(), 1080u);

    EXPECT_EQ(take_due(pace, 1165), 3u) << "a timer that fired late: the missed fragments at once";
    EXPECT_EQ(pace.next_due(), 1200u) << "and the pace stays on the start's grid";

    EXPECT_EQ(pace.due(1240), 2u);
    pace.take(1);
    EXPECT_EQ(pace.due(1240), 1u) << "what is not taken stays due";
    EXPECT_EQ(pace.next_due(), 1240u);
    pace.take(1);

    // Made up for to the limit (200 and one fragment), the rest skipped.
    EXPECT_EQ(take_due(pace, 1240 + 240), 6u);
    EXPECT_EQ(take_due(pace, 10'000'000), 6u) << "a suspended machine: only the catch-up's worth";
    EXPECT_EQ(pace.next_due(), 10'000'040u) << "and on from now";
    EXPECT_EQ(take_due(pace, 10'000'040), 1u);

    pace.start(5);
    EXPECT_EQ(take_due(pace, 4), 0u) << "a clock before the start counts nothing";
    EXPECT_EQ(take_due(pace, 125), 3u) << "started again: counted from the new start";
}

}  // namespace
}  // namespace quorvel::platform::pulse
