// What the stand-in proxy accepts in a /ws query and an Authorization header.

#include <gtest/gtest.h>

#include "stt_query.hpp"

namespace quorvel::devserver {
namespace {

// Parses /ws targets and bearer headers and checks what is accepted and which message each refused
// query gets. This target is the accepted baseline: the refusal rows, apart from the bare "/ws",
// depart from it in one parameter, so the error can be traced to that change. The token test is
// separate and compares a header with a configured token.
constexpr const char* kGood =
    "/ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16";

TEST(SttQuery, ReadsTheClientsQuery) {
    auto q = parse_stt_query(kGood);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->provider, "deepgram");
    EXPECT_EQ(q->language, "en");
    EXPECT_EQ(q->model, "nova-3");

    // Parameters may come in any order and unknown ones are ignored. The region stays part of the
    // language, and the provider "x" passes because only the form of the name is checked, not a
    // list of known names.
    auto regional = parse_stt_query(
        "/ws?encoding=linear16&sample_rate=16000&channels=1&model=general&language=en-GB&provider=x&extra=1");
    ASSERT_TRUE(regional) << regional.error();
    EXPECT_EQ(regional->language, "en-GB");
}

TEST(SttQuery, RefusesMalformedOrUnsupportedValues) {
    struct Case {
        const char* target;
        const char* error_part;
    };
    // Values are percent-decoded before they are checked, so "deep%20gram" is reported with its
    // space. A language is checked for form first and support second: "e" and "en-" are malformed,
    // while "fr" and "english" are well formed but unsupported. "provider=" has an empty value and
    // is malformed, whereas "provider" without the equals sign has no value at all. With nothing
    // given, the provider is the parameter reported missing.
    const Case cases[] = {
        {"/ws", "missing query parameter 'provider'"},
        {"/ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000",
         "missing query parameter 'encoding'"},
        {"/ws?provider=deepgram&language=en&model=nova-3&channels=2&sample_rate=16000&encoding=linear16",
         "unsupported channels '2'"},
        {"/ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=48000&encoding=linear16",
         "unsupported sample_rate '48000'"},
        {"/ws?provider=deepgram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=opus",
         "unsupported encoding 'opus'"},
        {"/ws?provider=&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "malformed provider ''"},
        {"/ws?provider=deep%20gram&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "malformed provider 'deep gram'"},
        {"/ws?provider=deepgram&language=en&model=%3Cb%3E&channels=1&sample_rate=16000&encoding=linear16",
         "malformed model '<b>'"},
        {"/ws?provider=deepgram&language=e&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "malformed language 'e'"},
        {"/ws?provider=deepgram&language=en-&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "malformed language 'en-'"},
        {"/ws?provider=deepgram&language=fr&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "unsupported language 'fr'"},
        {"/ws?provider=deepgram&language=english&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "unsupported language 'english'"},
        {"/ws?provider=a&provider=b&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "'provider' is given more than once"},
        {"/ws?provider&language=en&model=nova-3&channels=1&sample_rate=16000&encoding=linear16",
         "'provider' has no value"},
    };
    for (const Case& c : cases) {
        auto q = parse_stt_query(c.target);
        // A query accepted by mistake ends the test here, since the next check needs an error to
        // read.
        ASSERT_FALSE(q) << c.target;
        EXPECT_NE(q.error().find(c.error_part), std::string::npos) << c.target << " gave: " << q.error();
    }
}

TEST(BearerToken, MatchesOnlyTheExactToken) {
    struct Case {
        const char* header;
        const char* token;
        bool matches;
    };
    // The scheme is case-sensitive and followed by exactly one space; a second space becomes part
    // of the token and breaks the match. "secret2" and "secre" show that neither string may be
    // merely a prefix of the other.
    const Case cases[] = {
        {"Bearer secret", "secret", true},
        {"Bearer secret2", "secret", false},
        {"Bearer secre", "secret", false},
        {"Bearer ", "secret", false},
        {"", "secret", false},
        {"bearer secret", "secret", false},
        {"Basic secret", "secret", false},
        {"Bearer  secret", "secret", false},
        {"Bearer ", "", false},  // an empty configured token never matches
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bearer_matches(c.header, c.token), c.matches) << "'" << c.header << "'";
    }
}

}  // namespace
}  // namespace quorvel::devserver
