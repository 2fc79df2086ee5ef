#pragma once
// A menu as desktop trays read it over D-Bus (the dbusmenu layout): items with small integer
// ids, each with the properties a tray draws. Ids stay the same for the same entry while the menu
// changes, so a tray that holds an id from an earlier layout still reaches the entry it meant.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shell/menu_model.hpp"

namespace quorvel::shell {

// One property value: "s", "b", "i" or "aas" on the bus.
using MenuPropertyValue = std::variant<std::string, bool, std::int32_t, std::vector<std::vector<std::string>>>;

struct DbusMenuItem {
    std::int32_t id = 0;  // 0 is the root
    std::map<std::string, MenuPropertyValue> properties;
    std::vector<DbusMenuItem> children;
};

class DbusMenuLayout {
public:
    DbusMenuLayout() { set(std::nullopt); }
    // Its index points into its own tree.
    DbusMenuLayout(const DbusMenuLayout&) = delete;
    DbusMenuLayout& operator=(const DbusMenuLayout&) = delete;

    // Replaces the menu; none leaves a root without children.
    void set(const std::optional<MenuEntry>& menu);

    const DbusMenuItem& root() const { return root_; }
    // The item of `id` in the current layout.
    const DbusMenuItem* find(std::int32_t id) const;
    // The menu entry an item stands for: nothing for the root, a separator or an unknown id.
    std::optional<std::uint64_t> entry_of(std::int32_t id) const;
    // Counts every change; a tray compares it with the one it read.
    std::uint32_t revision() const { return revision_; }

private:
    std::int32_t id_for(std::uint64_t key, std::map<std::uint64_t, std::int32_t>& kept);
    DbusMenuItem item_of(const MenuEntry& entry, std::map<std::uint64_t, std::int32_t>& kept);

    void index(const DbusMenuItem& item);

    DbusMenuItem root_;
    std::map<std::int32_t, const DbusMenuItem*> items_;  // into root_: a tray may ask for many
    std::map<std::uint64_t, std::int32_t> ids_;          // entry key -> item id
    std::map<std::int32_t, std::uint64_t> keys_;         // item id -> entry key, pickable entries only
    std::int32_t next_id_ = 1;
    std::uint32_t revision_ = 0;
};

// A menu text as a dbusmenu label: the text is plain, so its underscores are doubled (a single
// one would mark a mnemonic).
std::string dbus_menu_label(const std::string& text);

}  // namespace quorvel::shell
