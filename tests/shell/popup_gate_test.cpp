// When a popup menu may open: right after the user's input, one per input, one at a time.

#include "shell/popup_gate.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = PopupGate::Clock;

// Every gate here is handed its times, none read from a running clock, so the answers do not
// depend on how fast the test runs.
TEST(PopupGate, OpensOnlyRightAfterInputAndOncePerInput) {
    const Clock::time_point t0{1000s};
    struct Case {
        const char* name;
        std::optional<Clock::duration> input_ago;  // none: no input at all
        bool another_shown;
        bool opens;
    };
    // Ages are subtracted from t0: an input exactly kInputLifetime old still opens and one 1 ms
    // older does not. An age of -5 s puts the stamp at t0 + 5 s, which is refused rather than
    // taken as fresh.
    const Case cases[] = {
        {"NoInputEver", std::nullopt, false, false},
        {"JustAfterAPress", 20ms, false, true},
        {"AtTheEdgeOfTheLifetime", PopupGate::kInputLifetime, false, true},
        {"InputTooLongAgo", PopupGate::kInputLifetime + 1ms, false, false},
        {"InputStampedInTheFuture", -5s, false, false},
        {"AnotherPopupStillShown", 20ms, true, false},
    };
    for (const auto& c : cases) {
        // A new gate for each case, because opening spends the input a gate holds.
        PopupGate gate;
        if (c.input_ago) gate.user_input(t0 - *c.input_ago);
        auto opened = gate.open(t0, c.another_shown);
        EXPECT_EQ(opened.ok(), c.opens) << c.name;
        if (!opened) {
            EXPECT_FALSE(opened.error().empty()) << c.name;
        }
    }

    PopupGate gate;
    gate.user_input(t0);
    ASSERT_TRUE(gate.open(t0 + 10ms, false));
    // An input 20 ms old is young enough, as the cases above show, so only its being spent can
    // refuse this.
    auto again = gate.open(t0 + 20ms, false);
    ASSERT_FALSE(again) << "one input opens one popup";
    EXPECT_EQ(again.error(), "a popup menu opens only right after the user's input in the window");
    // The input is still spent, yet the error names the open popup: that check comes first.
    auto shown = gate.open(t0 + 20ms, true);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "a popup menu is already open");
    gate.user_input(t0 + 2s);
    EXPECT_TRUE(gate.open(t0 + 2s + 5ms, false)) << "the next input opens the next";
}

}  // namespace
}  // namespace quorvel::shell
