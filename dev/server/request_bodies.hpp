#pragma once
// What the development server reads from request bodies and from the /dev/segments query,
// as plain functions over the text. Every body is read with a size and a nesting limit, so
// that a stored value can later be copied and written out whatever a client sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel::devserver {

// One transcript segment, or one event the page reports; the server takes nothing larger.
inline constexpr std::size_t kDataBodyLimit = 1 << 20;
// The development controls carry one short name or message, which every open stream then
// repeats (a provider's name in every later message).
inline constexpr std::size_t kControlBodyLimit = 4096;
inline constexpr int kBodyDepthLimit = 64;

struct AnalyzeChunk {
    std::int64_t interview_id;
    nlohmann::json chunk;  // an object
};

// {"chunk": object, "interviewId": integer}; more keys are ignored.
Result<AnalyzeChunk> parse_analyze_chunk(std::string_view body);

// {"event": string, "payload": any, ...}: the whole object, as the page reported it.
Result<nlohmann::json> parse_page_event(std::string_view body);

// {key: non-empty string}: the value, for /dev/provider-switch ("to") and /dev/proxy-error
// ("message").
Result<std::string> parse_control_body(std::string_view body, std::string_view key);

// The interview id of "/dev/segments?interviewId=N", a signed 64-bit integer.
Result<std::int64_t> parse_segments_query(std::string_view target);

}  // namespace quorvel::devserver
