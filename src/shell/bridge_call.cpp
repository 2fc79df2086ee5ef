/*
 * Turns the text of one bridge message into a command name and arguments; the first check that
 * fails decides the error text.
 */
#include "shell/bridge_call.hpp"

#include "util/untrusted_json.hpp"

namespace quorvel::shell {

Result<BridgeCall> parse_bridge_call(std::string_view message) {
    auto parsed = json::parse_untrusted(message, {kMaxBridgeMessageBytes, kMaxBridgeMessageDepth});
    if (!parsed) return fail("invalid bridge message: " + parsed.error());
    auto& value = parsed.value();
    if (!value.is_object()) return fail("invalid bridge message: not an object");
    auto cmd = value.find("cmd");
    if (cmd == value.end() || !cmd->is_string()) return fail("invalid bridge message: no command name");
    BridgeCall call;
    call.command = cmd->get<std::string>();
    // A null "args" counts as absent, so the call keeps its default {}. Moving out of the parsed
    // value is fine because it is local.
    if (auto args = value.find("args"); args != value.end() && !args->is_null()) call.args = std::move(*args);
    return call;
}

}  // namespace quorvel::shell
