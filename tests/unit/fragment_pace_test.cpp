#include <gtest/gtest.h>

#include "platform/pulse/fragment_pace.hpp"

namespace quorvel::platform::pulse {
namespace {

// Fragments of 40 (microseconds here, for short figures), stalls of up to 200 made up for.
TEST(FragmentPace, OneFragmentPerLengthLateTimersMadeUpLongStallsSkipped) {
    FragmentPace pace(40, 200);
    pace.start(1000);
    EXPECT_EQ(pace.next_due(), 1040u);
    EXPECT_EQ(pace.take_due(1039), 0u) << "not yet";
    EXPECT_EQ(pace.take_due(1040), 1u);
    EXPECT_EQ(pace.take_due(1040), 0u) << "counted once";
    EXPECT_EQ(pace.next_due(), 1080u);

    EXPECT_EQ(pace.take_due(1165), 3u) << "a timer that fired late: the missed fragments at once";
    EXPECT_EQ(pace.next_due(), 1200u) << "and the pace stays on the start's grid";

    // Made up for to the limit (200 and one fragment), the rest skipped.
    EXPECT_EQ(pace.take_due(1160 + 240), 6u);
    EXPECT_EQ(pace.take_due(10'000'000), 6u) << "a suspended machine: only the catch-up's worth";
    EXPECT_EQ(pace.next_due(), 10'000'040u) << "and on from now";
    EXPECT_EQ(pace.take_due(10'000'040), 1u);

    pace.start(5);
    EXPECT_EQ(pace.take_due(4), 0u) << "a clock before the start counts nothing";
    EXPECT_EQ(pace.take_due(125), 3u) << "started again: counted from the new start";
}

}  // namespace
}  // namespace quorvel::platform::pulse
