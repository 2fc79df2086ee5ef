#pragma once
// What the receive task does with one text message of the proxy: the table of message types,
// their log lines and events.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/speaker.hpp"
#include "platform/app_handle.hpp"

namespace quorvel::stream {

// Messages nested deeper than this are dropped unread: relaying them would recurse without bound.
inline constexpr int kMaxMessageDepth = 64;
// A result message is a few hundred bytes; anything near this bound is not one.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

// The message as a JSON value; nothing for text that is not JSON, too long or nested too deeply.
std::optional<nlohmann::json> parse_proxy_message(std::string_view text);

struct HandledMessage {
    // The payload of a final transcript with text, for the caller to forward to the backend.
    std::optional<nlohmann::json> forward;
    // The message was the proxy's "error": a Close right after it is a refusal.
    bool error = false;
};

// Logs and emits what the message calls for: for a final transcript with text, "transcript".
HandledMessage handle_proxy_message(std::string_view text, audio::Speaker speaker, platform::AppHandle& app);

}  // namespace quorvel::stream
