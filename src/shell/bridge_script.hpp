#pragma once
// The page's side of the call bridge, and the script that hands it an event.
//
// The bridge defines window.quorvel.invoke(name, args) -> Promise and
// window.quorvel.listen(event, handler) -> unlisten function, in the top frame of the app's own
// content only. Each call carries a per-process token that only this script knows, so a frame
// or page that reaches the message handler directly is told apart from the app's own page.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "quorvel";

// `own_origin` is scheme://host[:port] of the app's content and `own_path` the path its pages
// sit at or below.
std::string bridge_script(std::string_view own_origin, std::string_view own_path, std::string_view token);

// Hands one event to the bridge's listeners.
std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);

// A fresh random token for the bridge.
std::string make_bridge_token();

// A call as the bridge sends it: {"token", "cmd", "args"}.
struct BridgeCall {
    std::string token;
    std::string command;
    nlohmann::json args;
};

// Reads a message of the bridge; a missing or malformed field leaves it empty.
BridgeCall parse_bridge_call(std::string_view message);

// The texts the bridge turns into a resolved or rejected Promise.
std::string bridge_resolution(const nlohmann::json& value);
std::string bridge_rejection(std::string_view message);

}  // namespace quorvel::shell
