#include "shell/core_commands.hpp"

#include <array>

namespace quorvel::shell {
namespace {

using nlohmann::json;

// Granted, but this shell has no tray icons yet: the page is told so plainly rather than
// "not found".
Result<json> no_tray(CoreState&, const json&) { return fail("tray icons are not available in this shell"); }

constexpr std::array<CoreCommand, 1> kUnavailable = {{
    {"core:tray:new", no_tray},
}};

}  // namespace

std::span<const CoreCommand> unavailable_commands() { return kUnavailable; }

CoreHandler find_core_handler(std::string_view name) {
    for (auto group : {app_commands(), event_commands(), window_commands(), webview_commands(), path_commands(),
                       image_commands(), menu_commands(), unavailable_commands()}) {
        for (const auto& command : group) {
            if (command.name == name) return command.run;
        }
    }
    return nullptr;
}

}  // namespace quorvel::shell
