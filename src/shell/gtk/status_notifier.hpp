#pragma once
// Tray icons as StatusNotifierItems on the session bus, straight over GDBus: each icon is the
// object /StatusNotifierItem on a bus connection of its own, which the desktop's
// org.kde.StatusNotifierWatcher is told of; its picture goes in-band (no file), its clicks come
// back as method calls, and closing its connection takes it off every tray. Its menu, when it has
// one, is the dbusmenu object beside it (its Menu property). A desktop without a watcher has no
// tray; a watcher that comes back later is told of every icon again.

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>

#include "shell/shell_host.hpp"

namespace quorvel::shell::gtk {

class StatusNotifier {
public:
    StatusNotifier() = default;
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    Result<void> show(std::uint64_t key, const TrayIcon& icon, TrayClicked clicked, MenuActivated picked);
    void remove(std::uint64_t key);

    struct Item;

private:
    Result<GDBusConnection*> bus();
    void register_with_watcher(const Item& item);
    void close(Item& item);

    GDBusConnection* bus_ = nullptr;
    guint watch_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Item>> items_;
};

}  // namespace quorvel::shell::gtk
