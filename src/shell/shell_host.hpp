#pragma once
// What the bridge engine asks of the window, its web view and the desktop around them. The GTK
// backend implements it; unit tests use a fake.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/menu_model.hpp"
#include "util/result.hpp"

namespace quorvel::shell {

struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

struct Monitor {
    std::string name;
    Position position;
    Size size;
    Position work_area_position;
    Size work_area_size;
    double scale_factor = 1.0;
};

struct WindowState {
    std::string title;
    Position inner_position;
    Position outer_position;
    Size inner_size;
    Size outer_size;
    double scale_factor = 1.0;
    std::string theme;  // "light" or "dark"
    bool maximized = false;
    bool minimized = false;
    bool focused = false;
    bool visible = false;
    bool decorated = false;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = false;
    bool enabled = false;
    bool fullscreen = false;
    bool always_on_top = false;
};

// An image as the shell keeps it: 8-bit RGBA, rows top to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    bool operator==(const Image&) const = default;
};

// Called on the UI thread, after the menu closed, with the key of the entry the user picked.
using MenuActivated = std::function<void(std::uint64_t key)>;

// One tray icon as the desktop shows it.
struct TrayIcon {
    std::string id;
    std::string title;
    std::string tooltip;
    bool visible = true;
    std::optional<Image> icon;
    std::optional<MenuEntry> menu;  // the desktop draws it from the tray
};

// A click on a tray icon: "Left", "Middle" or "Right", where the desktop says it was.
struct TrayClick {
    std::string button;
    Position position;
    // Whether a popup menu can open at the pointer for it; where not, the desktop's tray draws
    // the icon's menu itself.
    bool popup_possible = true;
};

// Called on the UI thread for a click on the tray icon of that key.
using TrayClicked = std::function<void(std::uint64_t key, const TrayClick& click)>;

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // The address the web view shows now.
    virtual std::string page_address() const = 0;
    // Runs a script in the bridge world of the page the view shows.
    virtual void run_in_bridge_world(const std::string& script) = 0;
    // Hands the bridge world of the page a batch of events, `events` as JSON text
    // [[name, payload as JSON text], ...], as data to one function that never changes (so the
    // page compiles nothing per batch); `done` is called on the UI thread once the page has run
    // it, or could not.
    virtual void deliver_events(const std::string& events, std::function<void()> done) = 0;

    virtual WindowState window_state() const = 0;
    virtual std::vector<Monitor> monitors() const = 0;
    virtual std::optional<Monitor> current_monitor() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual Position cursor_position() const = 0;
    virtual void toggle_maximize() = 0;
    // The web view inside the window, relative to the window's inner area.
    virtual Position webview_position() const = 0;
    virtual Size webview_size() const = 0;
    virtual void toggle_devtools() = 0;

    // A folder of the desktop by its name ("home", "config", "download", ...), if it has one.
    virtual std::optional<std::string> base_directory(std::string_view name) const = 0;
    virtual std::string current_directory() const = 0;
    // PNG, JPEG, ICO and the other formats the desktop reads.
    virtual Result<Image> decode_image(const std::vector<std::uint8_t>& bytes) const = 0;
    virtual Result<Image> read_image(const std::string& path) const = 0;

    // Shows `menu` as the window's menu bar, in place of the one before; none removes the bar.
    virtual void set_menu_bar(const std::optional<MenuEntry>& menu, MenuActivated activated) = 0;
    // Opens `menu` at `at` in the window's inner area, or at the pointer; refused unless the user
    // has just given input in the window or on a tray icon, and while another popup is shown.
    virtual Result<void> popup_menu(const MenuEntry& menu, std::optional<Position> at, MenuActivated activated) = 0;

    // Shows the tray icon of `key`, or updates it; an entry of its menu picked on the desktop's
    // side goes to `picked`. Fails, with a text for the page, where the desktop has no place for
    // tray icons.
    virtual Result<void> show_tray_icon(std::uint64_t key, const TrayIcon& icon, TrayClicked clicked,
                                        MenuActivated picked) = 0;
    virtual void remove_tray_icon(std::uint64_t key) = 0;
};

}  // namespace quorvel::shell
