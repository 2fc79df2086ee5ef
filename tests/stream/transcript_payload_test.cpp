/*
 * Pins down the exact text that a transcript turns into on its way to the backend. The cases
 * follow it from the timestamp, through the payload built from a proxy message, to the HTTP
 * request that wraps the payload. They call the functions directly, with fixed times and no
 * network, and compare whole strings, so a change in key order or number format fails too.
 */
#include <gtest/gtest.h>

#include "stream/forwarding.hpp"
#include "stream/transcript_payload.hpp"

namespace quorvel::stream {
namespace {

using namespace std::chrono;

TEST(Rfc3339, SubSecondDigitsFollowThePrecision) {
    const sys_seconds base = sys_days(year(2025) / 3 / 1) + hours(14) + minutes(5) + seconds(9);
    // Fraction digits come in groups of three, as few as lose nothing: 120000 microseconds are
    // exactly 120 ms and give ".120", while 1 microsecond needs six digits, ".000001".
    const std::vector<std::pair<system_clock::duration, std::string>> cases = {
        {nanoseconds(0), "2025-03-01T14:05:09+00:00"},
        {milliseconds(123), "2025-03-01T14:05:09.123+00:00"},
        {microseconds(123456), "2025-03-01T14:05:09.123456+00:00"},
        {microseconds(120000), "2025-03-01T14:05:09.120+00:00"},
        {microseconds(1), "2025-03-01T14:05:09.000001+00:00"},
    };
    for (const auto& [fraction, text] : cases) EXPECT_EQ(rfc3339_utc(base + fraction), text);
    // Nine digits can be tested only where the system clock ticks finer than a microsecond; a
    // coarser clock would cut 123456789 ns short.
    if constexpr (std::ratio_less_v<system_clock::period, std::micro>) {
        EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(nanoseconds(123456789))),
                  "2025-03-01T14:05:09.123456789+00:00");
    }
    EXPECT_EQ(rfc3339_utc(sys_days(year(1999) / 12 / 31) + hours(23) + minutes(59) + seconds(59)),
              "1999-12-31T23:59:59+00:00");
}

TEST(TranscriptPayload, KeysValuesAndDefaults) {
    const auto when = sys_days(year(2025) / 1 / 2) + hours(3);
    struct Case {
        nlohmann::json message;
        std::string serialised;
    };
    // A numeric confidence is kept as a floating-point number, so 1 becomes 1.0; a missing one or
    // a string becomes 0.9. The provider passes through whatever its JSON type, and is null when
    // absent. Keys come out sorted, as nlohmann::json orders them.
    const std::vector<Case> cases = {
        {{{"text", "hi"}},
         R"({"confidence":0.9,"provider":null,"speaker":"candidate","text":"hi","timestamp":"2025-01-02T03:00:00+00:00"})"},
        {{{"text", "hi"}, {"confidence", 1}, {"provider", "deepgram"}},
         R"({"confidence":1.0,"provider":"deepgram","speaker":"candidate","text":"hi","timestamp":"2025-01-02T03:00:00+00:00"})"},
        {{{"text", "hi"}, {"confidence", "high"}, {"provider", {{"id", 2}}}},
         R"({"confidence":0.9,"provider":{"id":2},"speaker":"candidate","text":"hi","timestamp":"2025-01-02T03:00:00+00:00"})"},
        {{{"text", "hi"}, {"confidence", 0.25}, {"provider", nullptr}},
         R"({"confidence":0.25,"provider":null,"speaker":"candidate","text":"hi","timestamp":"2025-01-02T03:00:00+00:00"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transcript_payload(c.message, "hi", audio::kCandidate, when).dump(), c.serialised);
    }
}

TEST(Forwarding, RequestCarriesThePayloadAndTheInterview) {
    nlohmann::json payload = {
        {"confidence", 0.5}, {"provider", nullptr}, {"speaker", "interviewer"}, {"text", "x"}, {"timestamp", "t"}};
    // The base URL's trailing slash is kept, which gives the double slash expected below. Empty
    // keys still produce their headers, and a negative interview id is passed on unchanged.
    auto request = analyze_chunk_request({"https://db.example.test/", "", "", -3}, payload);
    EXPECT_EQ(request.url, "https://db.example.test//functions/v1/analyze-chunk");
    EXPECT_EQ(request.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer "}, {"x-internal-key", ""}}));
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(
        request.body,
        R"({"chunk":{"confidence":0.5,"provider":null,"speaker":"interviewer","text":"x","timestamp":"t"},"interviewId":-3})");
}

}  // namespace
}  // namespace quorvel::stream
