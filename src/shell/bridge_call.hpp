#pragma once
// One call of the page as the bridge hands it to the native side: {"cmd": name, "args": value}.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel::shell {

// Calls carry commands and their small arguments; anything larger is refused unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1024 * 1024;
inline constexpr int kMaxBridgeMessageDepth = 32;

struct BridgeCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();  // {} when the call has none
};

// Reads a message of the bridge: its size is checked before parsing and its nesting while
// parsing. A message that is not an object with a string "cmd" is refused with a reason.
Result<BridgeCall> parse_bridge_call(std::string_view message);

}  // namespace quorvel::shell
