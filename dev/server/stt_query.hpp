#pragma once
// What a client asks of a /ws stream, read from its query, and the bearer-token check.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quorvel::devserver {

struct SttQuery {
    std::string provider;
    std::string language;
    std::string model;
};

// Reads "provider", "language", "model", "channels", "sample_rate" and "encoding" from the
// request target ("/ws?..."). The stream format is fixed (one channel, 16000 Hz, linear16),
// so any other value there is refused rather than decoded as noise. The error text is meant
// for the client.
Result<SttQuery> parse_stt_query(std::string_view target);

// True when `authorization` is "Bearer " followed by exactly `token`. The comparison takes the
// same time wherever the first difference is.
bool bearer_matches(std::string_view authorization, std::string_view token);

}  // namespace quorvel::devserver
