// What the development server reads from request bodies and the /dev/segments query.

#include <gtest/gtest.h>

#include <string>

#include "request_bodies.hpp"

namespace quorvel::devserver {
namespace {

// Feeds JSON bodies and query targets to the four request readers and checks both the values they
// return and the wording of their refusals. The helper wraps a value in arrays, so nested(2) gives
// [[1]]; the refusal tables use it to reach the depth limit without spelling out long bodies. The
// three body tests share one row type, while the query test has its own because it also compares a
// number.
std::string nested(std::size_t levels, std::string_view inner = "1") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(RequestBodies, AnalyzeChunkReadsTheSegment) {
    // The unknown key "x" is ignored and a negative id is valid.
    auto chunk = parse_analyze_chunk(R"({"chunk": {"text": "hi", "speaker": "candidate"}, "interviewId": -7, "x": 1})");
    ASSERT_TRUE(chunk) << chunk.error();
    EXPECT_EQ(chunk->interview_id, -7);
    // JSON objects compare by key and value, so the different key order here does not matter.
    EXPECT_EQ(chunk->chunk, (nlohmann::json{{"speaker", "candidate"}, {"text", "hi"}}));
}

struct Refusal {
    const char* name;
    std::string body;
    // Text that the error must contain. An empty string is found in every message, so such a row
    // checks only the refusal itself and whatever else its loop asserts.
    const char* error_part;
};

TEST(RequestBodies, AnalyzeChunkRefusals) {
    // Every refusal has to start with this description of the expected shape, whatever specific
    // reason follows it.
    const std::string expected = "expected {\"chunk\": object, \"interviewId\": integer}";
    // The id 9223372036854775808 is one more than the largest signed 64-bit value. The deep body
    // has 500,000 brackets on each side, about 1,000,040 bytes in all, which stays below the
    // 1,048,576 limit, so depth is what gets reported. In the last row the string value alone
    // fills the limit and the text around it goes past.
    const Refusal cases[] = {
        {"not JSON", "not json", "it is not JSON"},
        {"empty", "", "it is not JSON"},
        {"an array", "[1]", ""},
        {"chunk a string", R"({"chunk": "x", "interviewId": 1})", ""},
        {"id a string", R"({"chunk": {}, "interviewId": "1"})", ""},
        {"id a fraction", R"({"chunk": {}, "interviewId": 1.5})", ""},
        {"id past int64", R"({"chunk": {}, "interviewId": 9223372036854775808})", ""},
        {"no id", R"({"chunk": {}})", ""},
        {"deep chunk", R"({"interviewId": 1, "chunk": {"a": )" + nested(500'000) + "}}", "nested deeper than 64"},
        {"too long", R"({"interviewId": 1, "chunk": {"a": ")" + std::string(kDataBodyLimit, 'x') + "\"}}",
         "longer than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_analyze_chunk(c.body);
        // ASSERT rather than EXPECT, because the lines below read the error, which is there only
        // after a refusal.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_TRUE(parsed.error().starts_with(expected)) << c.name << ": " << parsed.error();
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
    }
}

TEST(RequestBodies, PageEventKeepsTheWholeReport) {
    auto event = parse_page_event(R"({"seq": 3, "event": "transcript", "payload": {"text": "x"}})");
    ASSERT_TRUE(event) << event.error();
    // Keys beside "event" come back too: the reader returns the report itself, not selected
    // fields.
    EXPECT_EQ((*event)["seq"], 3);
    EXPECT_EQ((*event)["payload"]["text"], "x");

    const Refusal cases[] = {
        {"not JSON", "{", "it is not JSON"},
        {"no event", R"({"payload": 1})", ""},
        {"event a number", R"({"event": 1})", ""},
        {"a string", R"("event")", ""},
        {"deep payload", R"({"event": "x", "payload": )" + nested(500'000) + "}", "nested deeper than 64"},
        {"one level past the limit", R"({"event": "x", "payload": )" + nested(64) + "}", "nested deeper than 64"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_page_event(c.body);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
    }
    // The enclosing object is the first level, so 63 arrays inside it make exactly 64 and pass,
    // while the 64 arrays in the last row above make 65 and are refused.
    EXPECT_TRUE(parse_page_event(R"({"event": "x", "payload": )" + nested(63) + "}"));
}

TEST(RequestBodies, ControlBodyTakesOneShortNonEmptyString) {
    auto to = parse_control_body(R"({"to": "assemblyai"})", "to");
    ASSERT_TRUE(to) << to.error();
    EXPECT_EQ(*to, "assemblyai");

    // The key passed by the caller appears in the refusal text. The deep row is about 2,000 bytes
    // long, under the 4096 limit, so it meets the depth check and not the length check.
    const Refusal cases[] = {
        {"empty value", R"({"to": ""})", "expected {\"to\": non-empty string}"},
        {"other key", R"({"message": "x"})", "expected {\"to\": non-empty string}"},
        {"a number", R"({"to": 5})", "expected {\"to\": non-empty string}"},
        {"not an object", R"(["to"])", "expected {\"to\": non-empty string}"},
        {"too long", R"({"to": ")" + std::string(kControlBodyLimit, 'x') + "\"}", "longer than 4096 bytes"},
        {"deep", R"({"to": )" + nested(1000) + "}", "nested deeper than 64"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_control_body(c.body, "to");
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
    }
}

TEST(RequestBodies, SegmentsQueryTakesASigned64BitId) {
    struct Case {
        const char* target;
        bool ok;
        // Compared only in rows that expect success; the refused rows hold 0 as a filler.
        std::int64_t id;
    };
    const Case cases[] = {
        {"/dev/segments?interviewId=7", true, 7},
        {"/dev/segments?interviewId=-9223372036854775808", true, INT64_MIN},
        {"/dev/segments?x=1&interviewId=42", true, 42},
        {"/dev/segments", false, 0},
        {"/dev/segments?interviewId=", false, 0},
        {"/dev/segments?interviewId", false, 0},
        {"/dev/segments?interviewId=abc", false, 0},
        {"/dev/segments?interviewId=1.5", false, 0},
        {"/dev/segments?interviewId=9223372036854775808", false, 0},
        {"/dev/segments?interviewId=%00", false, 0},
        {"not a target", false, 0},
    };
    for (const Case& c : cases) {
        auto id = parse_segments_query(c.target);
        EXPECT_EQ(id.ok(), c.ok) << c.target;
        if (id && c.ok) {
            EXPECT_EQ(*id, c.id) << c.target;
        }
        if (!id) {
            // A missing parameter, an empty value, a non-number, an overflow and an unreadable
            // target all give this same message.
            EXPECT_EQ(id.error(), "interviewId must be a signed 64-bit integer") << c.target;
        }
    }
}

}  // namespace
}  // namespace quorvel::devserver
