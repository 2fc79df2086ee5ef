// The "echoCancellation" setting and what a session decides from it and the output in use.

#include <gtest/gtest.h>

#include "audio/capture_config.hpp"
#include "audio/echo_plan.hpp"

namespace quorvel::audio {
namespace {

using nlohmann::json;
using platform::OutputKind;
using platform::OutputRoute;

// One config value and the mode it must give; the name becomes the test's suffix.
struct SettingCase {
    const char* name;
    json config;
    std::optional<EchoMode> mode;  // nothing: refused
};

class EchoSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(EchoSetting, IsReadOrRefused) {
    const auto& c = GetParam();
    auto mode = read_echo_mode(c.config);
    // Must stop the test on a mismatch, because the branches below read either the value or the
    // error, and only one of them exists.
    ASSERT_EQ(mode.ok(), c.mode.has_value()) << (mode ? "" : mode.error());
    if (c.mode) {
        EXPECT_EQ(*mode, *c.mode);
    } else {
        // Whatever the bad value was, the message has to list the accepted ones.
        EXPECT_NE(mode.error().find(R"(expected one of "auto", "on", "off")"), std::string::npos) << mode.error();
    }
}

// A missing key, a null and a config that is no object all count as not set and give Auto.
// Anything else must be exactly one of the three lower-case strings: "Off" is refused for its
// capital, and false or 0 is not taken as "off".
INSTANTIATE_TEST_SUITE_P(Cases, EchoSetting,
                         ::testing::Values(SettingCase{"Missing", json::object(), EchoMode::Auto},
                                           SettingCase{"NotAnObject", json::array(), EchoMode::Auto},
                                           SettingCase{"Null", json{{"echoCancellation", nullptr}}, EchoMode::Auto},
                                           SettingCase{"Auto", json{{"echoCancellation", "auto"}}, EchoMode::Auto},
                                           SettingCase{"On", json{{"echoCancellation", "on"}}, EchoMode::On},
                                           SettingCase{"Off", json{{"echoCancellation", "off"}}, EchoMode::Off},
                                           SettingCase{"OtherCase", json{{"echoCancellation", "Off"}}, std::nullopt},
                                           SettingCase{"Empty", json{{"echoCancellation", ""}}, std::nullopt},
                                           SettingCase{"Bool", json{{"echoCancellation", false}}, std::nullopt},
                                           SettingCase{"Number", json{{"echoCancellation", 0}}, std::nullopt},
                                           SettingCase{"Object", json{{"echoCancellation", json{{"on", true}}}},
                                                       std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EchoSetting, RefusalNamesTheKeyAndShowsALongValueCutShort) {
    auto mode = read_echo_mode(json{{"echoCancellation", std::string(500, 'x') + "\n\u00e9"}});
    ASSERT_FALSE(mode);
    // The cut falls after 40 characters of the quoted value: the opening quote and 39 of the 500
    // x's. The dots then stand in place of the closing quote, and the line break and the accented
    // letter at the end never reach the message.
    EXPECT_EQ(mode.error(), "invalid args `config.echoCancellation` for command `start_capture`: unknown value \"" +
                                std::string(39, 'x') + "..., expected one of \"auto\", \"on\", \"off\"");
}

// One set of inputs to plan_echo with the decision and the exact log line it must give. The route
// has three states: nothing when no route is handed over, a failed Result when asking for the
// output went wrong, and a Result holding the route.
struct PlanCase {
    const char* name;
    EchoMode mode;
    bool available;
    std::optional<Result<OutputRoute>> route;
    bool cancel;
    bool only_while_heard;
    std::string line;
};

class EchoPlanFor : public ::testing::TestWithParam<PlanCase> {};

TEST_P(EchoPlanFor, DecidesAndSaysWhy) {
    const auto& c = GetParam();
    // The inner Result is passed by pointer, so a null pointer means that no route was given,
    // while a failed lookup still arrives as a Result with its error.
    auto plan = plan_echo(c.mode, c.available, c.route ? &*c.route : nullptr);
    EXPECT_EQ(plan.cancel, c.cancel);
    // Set only in the \"auto\" cases that cancel; an explicit \"on\" runs all the time.
    EXPECT_EQ(plan.only_while_heard, c.only_while_heard);
    EXPECT_EQ(describe(plan), c.line);
}

// The third field is the evidence for the kind, and describe repeats it in brackets, as in
// \"headphones (port type headset)\".
const OutputRoute kHeadphones{OutputKind::Headphones, "Headset", "port type headset"};
const OutputRoute kSpeakers{OutputKind::Speakers, "Speakers", "port type speaker"};
const OutputRoute kUnknown{OutputKind::Unknown, "Null Output", "no port type or form factor"};

// The order of precedence shows in the cases. Without a canceller the plan is off even for \"on\",
// and otherwise an explicit setting wins over the route, so \"on\" cancels with headphones too.
// Only \"auto\" looks at the output, and there just known headphones turn cancelling off: an
// unknown kind or a failed lookup is treated like speakers.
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
