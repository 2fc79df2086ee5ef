// What a session decides from its echo setting and the output in use.

#include <gtest/gtest.h>

#include "audio/echo_plan.hpp"

namespace quorvel::audio {
namespace {

using platform::OutputKind;
using platform::OutputRoute;

// The mode, available and route values go into plan_echo; cancel, only_while_heard and line are
// what must come out. The reason text is compared whole, so a change of wording in describe breaks
// these cases.
struct PlanCase {
    const char* name;
    EchoMode mode;
    bool available;
    // Three states: empty hands over no route at all, a failed Result carries an error text, and a
    // good one carries the output.
    std::optional<Result<OutputRoute>> route;
    bool cancel;
    bool only_while_heard;
    std::string line;
};

class EchoPlanFor : public ::testing::TestWithParam<PlanCase> {};

TEST_P(EchoPlanFor, DecidesAndSaysWhy) {
    const auto& c = GetParam();
    // The pointer is null only for an empty optional. A failed Result still gives a non-null one,
    // which is how "no server" reaches the reason in AutoServerSilent.
    auto plan = plan_echo(c.mode, c.available, c.route ? &*c.route : nullptr);
    EXPECT_EQ(plan.cancel, c.cancel);
    EXPECT_EQ(plan.only_while_heard, c.only_while_heard);
    EXPECT_EQ(describe(plan), c.line);
}

const OutputRoute kHeadphones{OutputKind::Headphones, "Headset", "port type headset"};
const OutputRoute kSpeakers{OutputKind::Speakers, "Speakers", "port type speaker"};
// Under Auto this kind must be decided as speakers are: cancel, but only while other audio plays.
const OutputRoute kUnknown{OutputKind::Unknown, "Null Output", "no port type or form factor"};

// Off is paired with speakers and On with headphones, the outputs for which Auto decides the
// opposite, so these two cases show the setting winning over the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoPlanFor,
    ::testing::Values(
        PlanCase{"Off", EchoMode::Off, true, kSpeakers, false, false,
                 "Echo cancellation off: the session's setting is \"off\""},
        PlanCase{"OnWithHeadphones", EchoMode::On, true, kHeadphones, true, false,
                 "Echo cancellation on: the session's setting is \"on\""},
        PlanCase{"NoCanceller", EchoMode::On, false, std::nullopt, false, false,
                 "Echo cancellation off: this build has no echo canceller"},
        PlanCase{"AutoHeadphones", EchoMode::Auto, true, kHeadphones, false, false,
                 "Echo cancellation off: \"auto\": the output Headset is headphones (port type headset)"},
        PlanCase{"AutoSpeakers", EchoMode::Auto, true, kSpeakers, true, true,
                 "Echo cancellation on: \"auto\": the output Speakers is speakers (port type speaker); runs "
                 "while other audio plays"},
        PlanCase{"AutoUnknownKind", EchoMode::Auto, true, kUnknown, true, true,
                 "Echo cancellation on: \"auto\": the output Null Output is taken for speakers (no port type or "
                 "form factor); runs while other audio plays"},
        PlanCase{"AutoServerSilent", EchoMode::Auto, true, Result<OutputRoute>(fail("no server")), true, true,
                 "Echo cancellation on: \"auto\": the output is unknown (no server); runs while other audio "
                 "plays"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::audio
