/*
 * Turns untrusted request text into typed values or into an error that states the expected shape.
 * Each body parser goes through read_body, which applies the size and depth limits, and then
 * checks the fields it needs before it reads or moves anything out of the document. The query
 * parser works on the request target instead and accepts a number only if the whole value is one.
 */
#include "request_bodies.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include <boost/url/parse.hpp>

#include "util/untrusted_json.hpp"

namespace quorvel::devserver {

namespace {

using nlohmann::json;

// The body as JSON; a refusal says what was expected and why the body is not that.
Result<json> read_body(std::string_view body, std::size_t limit, const std::string& expected) {
    auto parsed = quorvel::json::parse_untrusted(body, {limit, kBodyDepthLimit});
    if (!parsed) return fail(expected + ": " + parsed.error());
    return parsed;
}

}  // namespace

Result<AnalyzeChunk> parse_analyze_chunk(std::string_view body) {
    const std::string expected = "expected {\"chunk\": object, \"interviewId\": integer}";
    auto parsed = read_body(body, kDataBodyLimit, expected);
    if (!parsed) return parsed.failure();
    json& doc = parsed.value();
    if (!doc.is_object()) return fail(expected);
    const auto chunk = doc.find("chunk");
    const auto id = doc.find("interviewId");
    if (chunk == doc.end() || !chunk->is_object() || id == doc.end() || !id->is_number_integer()) {
        return fail(expected);
    }
    // An integer above the signed range arrives as an unsigned number.
    constexpr auto kMaxId = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Without this test 9223372036854775808, one past the signed maximum, would come out of the
    // signed read below as a negative id.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > kMaxId) {
        return fail(expected);
    }
    return AnalyzeChunk{id->get<std::int64_t>(), std::move(*chunk)};
}

Result<nlohmann::json> parse_page_event(std::string_view body) {
    const std::string expected = "expected {\"event\": string, \"payload\": any}";
    auto parsed = read_body(body, kDataBodyLimit, expected);
    if (!parsed) return parsed.failure();
    const json& doc = parsed.value();
    // A body that is valid JSON but not an object, such as an array, takes the same refusal as a
    // missing key.
    const auto event = doc.is_object() ? doc.find("event") : doc.end();
    if (event == doc.end() || !event->is_string()) return fail(expected);
    return parsed;
}

Result<std::string> parse_control_body(std::string_view body, std::string_view key) {
    const std::string expected = "expected {\"" + std::string(key) + "\": non-empty string}";
    auto parsed = read_body(body, kControlBodyLimit, expected);
    if (!parsed) return parsed.failure();
    json& doc = parsed.value();
    const auto value = doc.is_object() ? doc.find(key) : doc.end();
    if (value == doc.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) {
        return fail(expected);
    }
    // The document is local and ends here, so its string is moved out rather than copied.
    return std::move(value->get_ref<std::string&>());
}

Result<std::int64_t> parse_segments_query(std::string_view target) {
    const std::string expected = "interviewId must be a signed 64-bit integer";
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return fail(expected);
    const auto params = url->params();
    const auto param = params.find("interviewId");
    if (param == params.end()) return fail(expected);
    // If the parameter is repeated, the first one counts.
    const std::string text = (*param).value;
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars stops at the first character that does not fit, so "12x" parses as 12 with `end`
    // short of the text's end and is refused. A value out of range sets `ec`, and "-5" is
    // accepted.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return fail(expected);
    return id;
}

}  // namespace quorvel::devserver
