#pragma once
// The "transcript" event's payload and its RFC 3339 timestamp.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/speaker.hpp"

namespace quorvel::stream {

inline constexpr double kDefaultConfidence = 0.9;

// UTC, "+00:00" offset, and 3, 6 or 9 sub-second digits when the fraction is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// {"confidence", "provider", "speaker", "text", "timestamp"} from a final transcript message.
nlohmann::json transcript_payload(const nlohmann::json& message, const std::string& text, audio::Speaker speaker,
                                  std::chrono::system_clock::time_point when);

}  // namespace quorvel::stream
