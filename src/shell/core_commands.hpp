#pragma once
// The shell's own commands that the grant allows, by group, and the state they share with the
// bridge engine. Every handler runs on the thread of the engine and answers at once.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/app_context.hpp"
#include "shell/menu_model.hpp"
#include "shell/shell_host.hpp"
#include "util/result.hpp"

namespace quorvel::shell {

// A menu or menu item in the resource table: its node in the menu model.
struct MenuRef {
    std::uint64_t key = 0;
};

// A tray icon in the resource table.
struct TrayRef {
    std::uint64_t key = 0;
};

using Resource = std::variant<Image, MenuRef, TrayRef>;

struct TrayState {
    TrayIcon shown;
    std::uint64_t menu = 0;  // a menu node, or 0
    bool menu_on_left_click = true;
};

struct CoreState {
    const AppContext& context;
    ShellHost& host;
    // Sends an event to the page's listeners (only those registered below get it).
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
    // Event name -> ids of the page's listeners, and of its application event handlers. The
    // tables belong to the page shown and are emptied when another page is committed.
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners = {};
    std::uint64_t next_listener = 1;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> app_listeners = {};
    std::map<std::uint64_t, Resource> resources = {};
    std::uint64_t next_resource = 1;
    MenuModel menus = {};
    std::map<std::uint64_t, TrayState> trays = {};
    std::uint64_t next_tray = 1;
};

// What the page may hold at once: images (in number and in pixel bytes), event listeners, and
// the pixels one read-back returns.
inline constexpr std::size_t kMaxImages = 256;
inline constexpr std::size_t kMaxImageBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxListeners = 1024;
inline constexpr std::size_t kMaxReadBackBytes = 1024 * 1024;

// Keeps `image` as a resource of the page and answers its id, or refuses past the bounds.
Result<nlohmann::json> keep_image(CoreState& state, Image image);

// An image the page gives as an argument: the resource id of one it made, a path, or the bytes
// of a PNG or another format the desktop reads.
Result<Image> image_argument(CoreState& state, const nlohmann::json& value);

// The event a picked menu item sends to the page, with the item's id as its payload.
inline constexpr std::string_view kMenuEvent = "quorvel://menu";

// A menu item the user picked in a menu the page built: a check item flips, and the page hears
// of it.
void menu_item_activated(CoreState& state, std::uint64_t key);
// Drops the menu nodes nothing holds any more: no resource id, not shown (in the window or a tray
// icon), not inside one that is.
void collect_menus(CoreState& state);
// The page that built the menus is gone: its menu bar goes with it.
void forget_menus(CoreState& state);

// The event a click on a tray icon sends to the page: {"button", "id", "position", "type"}.
inline constexpr std::string_view kTrayEvent = "quorvel://tray";

// After a change to the menus: each tray icon's menu on the desktop follows the model.
void show_tray_menus(CoreState& state);
// The page closed the last id of a tray icon: it leaves the desktop.
void close_tray(CoreState& state, std::uint64_t key);
// The page that made the tray icons is gone: they go with it.
void forget_trays(CoreState& state);

using CoreHandler = Result<nlohmann::json> (*)(CoreState& state, const nlohmann::json& args);

struct CoreCommand {
    std::string_view name;
    CoreHandler run;
};

// One table per group.
std::span<const CoreCommand> app_commands();
std::span<const CoreCommand> event_commands();
std::span<const CoreCommand> window_commands();
std::span<const CoreCommand> webview_commands();
std::span<const CoreCommand> path_commands();
std::span<const CoreCommand> image_commands();
std::span<const CoreCommand> menu_commands();
std::span<const CoreCommand> tray_commands();

// The handler of a shell command, or null when the shell has none by that name.
CoreHandler find_core_handler(std::string_view name);

}  // namespace quorvel::shell
