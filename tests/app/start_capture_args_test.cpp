/*
 * Pins down how the JSON arguments of the start_capture command become typed values: what falls
 * back to a default, what is refused and what the refusal says. read_capture_config is lenient and
 * yields a config even for wrong types, while read_echo_mode and decode_start_capture_args return
 * either a value or an error text. The decoder is tested as the sum of the two readers, with the
 * id checked before anything in the config. The tests are plain calls and comparisons that share
 * only constant defaults, so their order does not matter.
 */
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/capture_backends.hpp"
#include "app/start_capture_args.hpp"

namespace quorvel::app {

using audio::CaptureConfig;
using audio::CaptureDefaults;
using audio::EchoMode;
namespace {

using nlohmann::json;

// Handed to the readers in place of capture_defaults(), so a match shows that the fallback address
// comes from the argument and not from a built-in value.
const CaptureDefaults kDefaults{"https://stt.example"};

// Shared by the non-object configs and the null config, so that both mean the same defaults.
// EXPECT is used throughout so that one wrong field does not hide the others.
void expect_defaults(const CaptureConfig& c) {
    EXPECT_EQ(c.authToken, "");
    EXPECT_EQ(c.sttProxyUrl, kDefaults.stt_proxy_url);
    EXPECT_EQ(c.language, "en");
    EXPECT_EQ(c.provider, "deepgram");
    EXPECT_EQ(c.model, "nova-3");
    EXPECT_EQ(c.supabaseUrl, "");
    EXPECT_EQ(c.supabaseAnonKey, "");
    EXPECT_EQ(c.internalApiKey, "");
}

TEST(CaptureConfig, NonObjectsGiveEveryDefault) {
    // The empty object belongs in this list: it has the right type but no keys, and must end up
    // the same as a number or null.
    for (const auto& config : {json(nullptr), json(5), json::array({1, 2}), json("x"), json(true), json::object()}) {
        // Names the input in a failure, since the helper reports the same line for all six.
        SCOPED_TRACE(config.dump());
        expect_defaults(read_capture_config(config, kDefaults));
    }
}

TEST(CaptureConfig, StringsAreTakenAsTheyAreOtherTypesGiveDefaults) {
    // Type alone decides. The empty sttProxyUrl is a string and so replaces the default address,
    // and the space in "tok en" survives. A number, null, array or object counts as if the key
    // were absent, and an unknown key is no error.
    auto c = read_capture_config(json{{"sttProxyUrl", ""},
                                      {"language", 5},
                                      {"provider", nullptr},
                                      {"model", json::array()},
                                      {"authToken", "tok en"},
                                      {"supabaseUrl", "https://db.example"},
                                      {"supabaseAnonKey", json::object()},
                                      {"internalApiKey", "k"},
                                      {"unknown", "ignored"}},
                                 kDefaults);
    EXPECT_EQ(c.sttProxyUrl, "");
    EXPECT_EQ(c.language, "en");
    EXPECT_EQ(c.provider, "deepgram");
    EXPECT_EQ(c.model, "nova-3");
    EXPECT_EQ(c.authToken, "tok en");
    EXPECT_EQ(c.supabaseUrl, "https://db.example");
    EXPECT_EQ(c.supabaseAnonKey, "");
    EXPECT_EQ(c.internalApiKey, "k");
}

TEST(CaptureConfig, DefaultProxyIsSchemeAndHostOnly) {
    auto url = app::capture_defaults().stt_proxy_url;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It asserts because the next search relies on that prefix.
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_EQ(url.find('/', 8), std::string::npos);
}

TEST(StartCaptureArgs, InterviewIdMustBeASigned64BitInteger) {
    struct Case {
        json id;
        bool accepted;
        // Compared only for accepted ids; the 0 in a refused row is a filler.
        std::int64_t value;
    };
    // The lowest value is parsed from text because C++ has no literal for it: the digits without
    // the minus sign do not fit a signed 64-bit integer. One above the highest value parses as an
    // unsigned number and must be refused, not wrapped to a negative id. 1.0 is refused although
    // it is whole, since JSON stores it as a float.
    const std::vector<Case> cases = {
        {json(0), true, 0},
        {json(-1), true, -1},
        {json(42), true, 42},
        {json(9223372036854775807LL), true, 9223372036854775807LL},
        {json::parse("-9223372036854775808"), true, std::numeric_limits<std::int64_t>::min()},
        {json::parse("9223372036854775808"), false, 0},
        {json(1.5), false, 0},
        {json(1.0), false, 0},
        {json("42"), false, 0},
        {json(nullptr), false, 0},
        {json(true), false, 0},
        {json::array({1}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        auto decoded = decode_start_capture_args(json{{"interviewId", c.id}, {"config", json::object()}}, kDefaults);
        // Asserts so that the branches below read the value or the error that is really there.
        ASSERT_EQ(decoded.ok(), c.accepted) << (decoded ? "" : decoded.error());
        if (decoded) {
            EXPECT_EQ(decoded->interview_id, c.value);
        } else {
            EXPECT_NE(decoded.error().find("interviewId"), std::string::npos);
        }
    }
}

TEST(StartCaptureArgs, BothArgumentsAreRequiredInterviewIdFirst) {
    // With both keys absent, the message has to name the id, which fixes the order of the checks.
    auto none = decode_start_capture_args(json::object(), kDefaults);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("interviewId"), std::string::npos);

    auto no_config = decode_start_capture_args(json{{"interviewId", 1}}, kDefaults);
    ASSERT_FALSE(no_config);
    EXPECT_NE(no_config.error().find("config"), std::string::npos);

    // A present null differs from a missing key: it is accepted and gives every default, with the
    // echo mode on Auto.
    auto null_config = decode_start_capture_args(json{{"interviewId", 1}, {"config", nullptr}}, kDefaults);
    ASSERT_TRUE(null_config);
    expect_defaults(null_config->config);
    EXPECT_EQ(null_config->echo_mode, EchoMode::Auto);

    // The arguments as a whole get no such leniency: anything but an object lacks the required
    // keys.
    EXPECT_FALSE(decode_start_capture_args(json::array(), kDefaults));
    EXPECT_FALSE(decode_start_capture_args(json(nullptr), kDefaults));
}

struct SettingCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    json config;
    std::optional<EchoMode> mode;  // nothing: refused
};

class EchoSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(EchoSetting, IsReadOrRefused) {
    const auto& c = GetParam();
    auto mode = read_echo_mode(c.config);
    // Both sides must agree before either optional value is dereferenced below.
    ASSERT_EQ(mode.ok(), c.mode.has_value()) << (mode ? "" : mode.error());
    if (c.mode) {
        EXPECT_EQ(*mode, *c.mode);
    } else {
        EXPECT_NE(mode.error().find(R"(expected one of "auto", "on", "off")"), std::string::npos) << mode.error();
    }
}

// Absent, null and a config that is no object all mean Auto. Otherwise only the exact lower-case
// words count: "Off" and the empty string are refused, and false or 0 is not read as "off".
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
    // The value is shown as quoted JSON cut after 40 characters: the opening quote and 39 of the
    // 500 x's, then the dots. The closing quote, the newline and the accented letter lie beyond
    // the cut.
    EXPECT_EQ(mode.error(), "invalid args `config.echoCancellation` for command `start_capture`: unknown value \"" +
                                std::string(39, 'x') + "..., expected one of \"auto\", \"on\", \"off\"");
}

TEST(StartCaptureArgs, TheConfigArrivesTypedAndItsEchoSettingIsCheckedAfterTheId) {
    auto decoded = decode_start_capture_args(
        json{{"interviewId", 3}, {"config", {{"language", "fr"}, {"echoCancellation", "off"}}}}, kDefaults);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->interview_id, 3);
    EXPECT_EQ(decoded->config.language, "fr");
    EXPECT_EQ(decoded->config.sttProxyUrl, kDefaults.stt_proxy_url);
    EXPECT_EQ(decoded->echo_mode, EchoMode::Off);

    // Both arguments are wrong here, and only the id may be reported.
    auto both_wrong =
        decode_start_capture_args(json{{"interviewId", "3"}, {"config", {{"echoCancellation", "maybe"}}}}, kDefaults);
    ASSERT_FALSE(both_wrong);
    EXPECT_NE(both_wrong.error().find("`interviewId`"), std::string::npos) << both_wrong.error();
}

}  // namespace
}  // namespace quorvel::app
