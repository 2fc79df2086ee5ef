#pragma once
// What the bridge engine asks of the window, answered by GTK, WebKitGTK and GLib.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>
#include <vector>

#include "shell/gtk/gtk_menus.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "shell/popup_gate.hpp"
#include "shell/shell_host.hpp"

namespace quorvel::shell::gtk {

class GtkShellHost final : public ShellHost {
public:
    // All three outlive the host: the window owns the layout box and the view in it, and the
    // shell drops the host when the window is destroyed.
    GtkShellHost(GtkWindow* window, GtkBox* layout, WebKitWebView* view);
    ~GtkShellHost() override;
    GtkShellHost(const GtkShellHost&) = delete;
    GtkShellHost& operator=(const GtkShellHost&) = delete;

    std::string page_address() const override;
    void run_in_bridge_world(const std::string& script) override;
    void deliver_events(const std::string& events, std::function<void()> done) override;
    WindowState window_state() const override;
    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> current_monitor() const override;
    std::optional<Monitor> primary_monitor() const override;
    Position cursor_position() const override;
    void toggle_maximize() override;
    Position webview_position() const override;
    Size webview_size() const override;
    void toggle_devtools() override;
    std::optional<std::string> base_directory(std::string_view name) const override;
    std::string current_directory() const override;
    Result<Image> decode_image(const std::vector<std::uint8_t>& bytes) const override;
    Result<Image> read_image(const std::string& path) const override;
    void set_menu_bar(const std::optional<MenuEntry>& menu, MenuActivated activated) override;
    Result<void> popup_menu(const MenuEntry& menu, std::optional<Position> at, MenuActivated activated) override;
    Result<void> show_tray_icon(std::uint64_t key, const TrayIcon& icon, TrayClicked clicked,
                                MenuActivated picked) override;
    void remove_tray_icon(std::uint64_t key) override;

private:
    GtkWindow* window_;
    WebKitWebView* view_;
    GtkMenus menus_;
    StatusNotifier trays_;
    PopupGate popups_;
    std::vector<std::pair<GtkWidget*, gulong>> input_handlers_;
};

}  // namespace quorvel::shell::gtk
