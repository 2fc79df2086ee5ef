#pragma once
// The page's side of the call bridge, in two scripts, and the script that hands it an event.
//
// The bridge script runs in a script world of its own (kBridgeWorld), in the top frame of the
// app's own content only: it alone reaches the message handler, and page script can neither
// read nor replace anything it uses. The page script runs in the page's world and defines
// window.quorvel.invoke(name, args) -> Promise and window.quorvel.listen(event, handler) ->
// unlisten; the two talk through DOM events whose details are JSON text. Nothing secret crosses
// between them: the native side trusts a call because of the world it came from.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::shell {

// The name of the script message handler, registered in the bridge world only.
inline constexpr std::string_view kMessageHandler = "quorvel";
// The script world the bridge lives in.
inline constexpr std::string_view kBridgeWorld = "quorvel-bridge";

// `own_origin` is scheme://host[:port] of the app's content and `own_path` the path its pages
// sit at or below; both scripts do nothing anywhere else.
std::string bridge_world_script(std::string_view own_origin, std::string_view own_path);
std::string page_api_script(std::string_view own_origin, std::string_view own_path);

// Hands one event to the bridge world, which passes it on to the page's listeners.
std::string event_delivery_script(std::string_view event, const nlohmann::json& payload);

// A payload as the bridge world passes it on: JSON text, ASCII only.
std::string event_payload_text(const nlohmann::json& payload);
// The body of the function that hands a batch of events to the bridge world; its one argument,
// `events`, is JSON text [[name, payload text], ...]. It parses with the bridge world's own
// JSON, which page script cannot reach.
inline constexpr std::string_view kEventBatchFunction =
    "const deliver = window.__quorvelDeliver;"
    "if (deliver) for (const [name, payload] of JSON.parse(events)) deliver(name, payload);";

// The texts the bridge turns into a resolved or rejected Promise.
std::string bridge_resolution(const nlohmann::json& value);
std::string bridge_rejection(std::string_view message);

}  // namespace quorvel::shell
