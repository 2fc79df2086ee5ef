/*
 * Builds the JSON object for a final transcript, filling in what the proxy's message lacks and
 * stamping it with a time formatted here by hand.
 */
#include "stream/transcript_payload.hpp"

#include <fmt/format.h>

namespace quorvel::stream {

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
    // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one second
    // before the epoch is the previous day at 23:59:59.
    auto day = floor<days>(since_epoch);
    year_month_day date{sys_days(day)};
    hh_mm_ss clock{duration_cast<nanoseconds>(since_epoch - day)};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    auto fraction = clock.subseconds().count();
    if (fraction != 0) {
        // The shortest of the three widths that loses nothing is used: 120'000'000 ns gives
        // ".120", 1'500'000 ns gives ".001500" and 1'500 ns gives ".000001500".
        if (fraction % 1'000'000 == 0) {
            text += fmt::format(".{:03}", fraction / 1'000'000);
        } else if (fraction % 1'000 == 0) {
            text += fmt::format(".{:06}", fraction / 1'000);
        } else {
            text += fmt::format(".{:09}", fraction);
        }
    }
    return text + "+00:00";
}

nlohmann::json transcript_payload(const nlohmann::json& message, const std::string& text, audio::Speaker speaker,
                                  std::chrono::system_clock::time_point when) {
    double confidence = kDefaultConfidence;
    // A confidence that is missing or not a number, such as a string or null, leaves the default
    // in place.
    if (auto it = message.find("confidence"); it != message.end() && it->is_number()) {
        confidence = it->get<double>();
    }
    nlohmann::json provider = nullptr;
    // Copied whatever its type; without it the key is still written, as null.
    if (auto it = message.find("provider"); it != message.end()) provider = *it;

    nlohmann::json payload = nlohmann::json::object();
    payload["confidence"] = confidence;
    payload["provider"] = std::move(provider);
    payload["speaker"] = std::string(speaker);
    payload["text"] = text;
    payload["timestamp"] = rfc3339_utc(when);
    return payload;
}

}  // namespace quorvel::stream
