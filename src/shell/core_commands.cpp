/*
 * Finds a handler by comparing the name with the group tables in turn, so the first match wins if
 * two entries share a name.
 */
#include "shell/core_commands.hpp"

namespace quorvel::shell {

CoreHandler find_core_handler(std::string_view name) {
    for (auto group : {app_commands(), event_commands(), window_commands(), webview_commands(), path_commands(),
                       image_commands(), menu_commands(), tray_commands()}) {
        for (const auto& command : group) {
            if (command.name == name) return command.run;
        }
    }
    return nullptr;
}

}  // namespace quorvel::shell
