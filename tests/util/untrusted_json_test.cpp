/*
 * Checks that parse_untrusted agrees with nlohmann's own parse on text within the given size and
 * depth limits, and otherwise returns an exact refusal message. A table of named cases drives one
 * parameterised test under small limits. A separate test feeds in extreme nesting under larger
 * ones.
 */
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/case_name.hpp"
#include "util/untrusted_json.hpp"

namespace quorvel::json {
namespace {

struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // nullptr when the text is read
    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class UntrustedJson : public ::testing::TestWithParam<Case> {};

TEST_P(UntrustedJson, ReadsWhatIsWithinTheLimitsAndSaysWhyItRefusesTheRest) {
    const auto& c = GetParam();
    // The limits are 64 bytes of text and 4 levels of nesting; the table's inputs and messages are
    // built around these two numbers.
    auto parsed = parse_untrusted(c.text, {64, 4});
    if (c.refusal) {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.refusal);
    } else {
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
    }
}

// Sizes count the quotes: 62 letters make 64 bytes and pass, 63 make 65 and fail. The 60 unclosed
// brackets fit the size limit, so the depth refusal must win over the syntax error.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedJson,
    ::testing::Values(Case{"Scalar", "42", nullptr}, Case{"AtTheDepthLimit", nested(4), nullptr},
                      Case{"ObjectsAtTheDepthLimit", R"({"a":{"b":[{"c":1}]}})", nullptr},
                      Case{"AtTheSizeLimit", "\"" + std::string(62, 'x') + "\"", nullptr},
                      Case{"OneLevelTooDeep", nested(5), "it is nested deeper than 4 levels"},
                      Case{"TooDeepInsideAnObject", R"({"a":[[[{"b":[]}]]]})", "it is nested deeper than 4 levels"},
                      Case{"UnclosedAndTooDeep", std::string(60, '['), "it is nested deeper than 4 levels"},
                      Case{"OneByteTooLong", "\"" + std::string(63, 'x') + "\"", "it is longer than 64 bytes"},
                      Case{"NotJson", "{\"a\":", "it is not JSON"}, Case{"Empty", "", "it is not JSON"},
                      Case{"TrailingText", "{} {}", "it is not JSON"},
                      Case{"InvalidUtf8", "\"\xff\xfe\"", "it is not JSON"}),
    testing::case_name);

TEST(UntrustedJsonDepth, AHugelyNestedTextIsRefusedWithoutRunningOutOfStack) {
    // The text is 2,000,000 bytes, under the 4,000,000 allowed, so depth is what refuses it.
    auto parsed = parse_untrusted(nested(1'000'000), {4'000'000, 64});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "it is nested deeper than 64 levels");
}

}  // namespace
}  // namespace quorvel::json
