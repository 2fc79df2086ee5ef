#pragma once
// A window and web view for the bridge engine, without a display: fixed state, and a record of
// the scripts run in the bridge world, the maximize toggles, the menus and the tray
// icons shown.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/shell_host.hpp"

namespace quorvel::testing {

class FakeShellHost final : public shell::ShellHost {
public:
    std::string address = "https://app.example.test/";
    shell::WindowState state;
    std::vector<shell::Monitor> screens;
    shell::Position cursor{12, 34};
    shell::Position view_position{0, 0};
    shell::Size view_size{1400, 900};
    std::map<std::string, std::string, std::less<>> folders;
    std::string cwd = "/work/dir";
    std::map<std::string, shell::Image> image_files;

    std::optional<shell::MenuEntry> menu_bar;
    int menu_bar_updates = 0;
    std::optional<shell::MenuEntry> popup;
    std::optional<shell::Position> popup_at;
    std::optional<std::string> popup_refusal;  // as the desktop's host refuses a popup
    shell::MenuActivated activated;            // of the last menu shown
    bool tray_offered = true;
    std::map<std::uint64_t, shell::TrayIcon> trays;
    shell::TrayClicked tray_clicked;
    shell::MenuActivated tray_picked;  // what the desktop's own drawing of a tray menu calls
    int tray_updates = 0;

    std::vector<std::string> scripts;
    std::vector<std::string> batches;                 // of events, as deliver_events had them
    std::vector<std::function<void()>> pending_runs;  // of batches the page has not yet run
    int maximize_toggles = 0;
    int devtools_toggles = 0;

    std::string page_address() const override { return address; }
    void run_in_bridge_world(const std::string& script) override { scripts.push_back(script); }
    void deliver_events(const std::string& events, std::function<void()> done) override {
        batches.push_back(events);
        pending_runs.push_back(std::move(done));
    }
    shell::WindowState window_state() const override { return state; }
    std::vector<shell::Monitor> monitors() const override { return screens; }
    std::optional<shell::Monitor> current_monitor() const override {
        if (screens.empty()) return std::nullopt;
        return screens.back();
    }
    std::optional<shell::Monitor> primary_monitor() const override {
        if (screens.empty()) return std::nullopt;
        return screens.front();
    }
    shell::Position cursor_position() const override { return cursor; }
    void toggle_maximize() override {
        ++maximize_toggles;
        state.maximized = !state.maximized;
    }
    shell::Position webview_position() const override { return view_position; }
    shell::Size webview_size() const override { return view_size; }
    void toggle_devtools() override { ++devtools_toggles; }
    std::optional<std::string> base_directory(std::string_view name) const override {
        auto found = folders.find(name);
        if (found == folders.end()) return std::nullopt;
        return found->second;
    }
    std::string current_directory() const override { return cwd; }
    // A one-pixel image for any bytes that start with "PNG", as if decoded.
    Result<shell::Image> decode_image(const std::vector<std::uint8_t>& bytes) const override {
        if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] != 'N' || bytes[2] != 'G') {
            return fail("Unrecognized image file format");
        }
        return shell::Image{1, 1, {bytes.size() > 3 ? bytes[3] : std::uint8_t{0}, 0, 0, 255}};
    }
    Result<shell::Image> read_image(const std::string& path) const override {
        auto found = image_files.find(path);
        if (found == image_files.end()) return fail("Failed to open file " + path);
        return found->second;
    }
    void set_menu_bar(const std::optional<shell::MenuEntry>& menu, shell::MenuActivated on_pick) override {
        menu_bar = menu;
        ++menu_bar_updates;
        activated = std::move(on_pick);
    }
    Result<void> popup_menu(const shell::MenuEntry& menu, std::optional<shell::Position> at,
                            shell::MenuActivated on_pick) override {
        if (popup_refusal) return fail(*popup_refusal);
        popup = menu;
        popup_at = at;
        activated = std::move(on_pick);
        return {};
    }
    Result<void> show_tray_icon(std::uint64_t key, const shell::TrayIcon& icon, shell::TrayClicked clicked,
                                shell::MenuActivated picked) override {
        if (!tray_offered) return fail("tray icons are not available on this desktop");
        trays[key] = icon;
        ++tray_updates;
        tray_clicked = std::move(clicked);
        tray_picked = std::move(picked);
        return {};
    }
    void remove_tray_icon(std::uint64_t key) override { trays.erase(key); }
};

}  // namespace quorvel::testing
