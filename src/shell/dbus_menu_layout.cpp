/*
 * Turns a menu tree into the item tree of a D-Bus menu, with lookups from an item's id to the item
 * and to its menu key. Each set rebuilds the tree and the lookups and raises the revision, but an
 * entry that was in the previous menu keeps its id. The item lookup holds pointers into the tree,
 * so a result of find is good only until the next set.
 */
#include "shell/dbus_menu_layout.hpp"

#include <limits>

namespace quorvel::shell {
namespace {

// Far more ids than a menu has items; when the counter comes near its end, numbering starts over.
constexpr std::int32_t kLastId = std::numeric_limits<std::int32_t>::max() - 2 * MenuModel::kMaxNodes;

// The outer list holds one key combination, modifiers first: control, shift and the key S give
// [["Control","Shift","S"]].
std::vector<std::vector<std::string>> shortcut_of(const Accelerator& accelerator) {
    std::vector<std::string> keys;
    if (accelerator.control) keys.emplace_back("Control");
    if (accelerator.alt) keys.emplace_back("Alt");
    if (accelerator.shift) keys.emplace_back("Shift");
    if (accelerator.super) keys.emplace_back("Super");
    keys.push_back(accelerator.key);
    return {keys};
}

}  // namespace

// In a D-Bus menu label a single underscore marks the access key, so each one is doubled to show
// as itself: save_as becomes save__as.
std::string dbus_menu_label(const std::string& text) {
    std::string label;
    label.reserve(text.size());
    for (char c : text) {
        if (c == '_') label.push_back('_');
        label.push_back(c);
    }
    return label;
}

void DbusMenuLayout::set(const std::optional<MenuEntry>& menu) {
    // Checked before any id is handed out, as id_for does not test for overflow. Numbering
    // restarts at 1 because 0 is the root's id, and forgetting the old ids keeps new ones from
    // colliding with them.
    if (next_id_ > kLastId) {
        ids_.clear();
        next_id_ = 1;
    }
    std::map<std::uint64_t, std::int32_t> kept;
    keys_.clear();
    root_ = DbusMenuItem{0, {{"children-display", std::string("submenu")}}, {}};
    if (menu) {
        for (const auto& entry : menu->items) root_.children.push_back(item_of(entry, kept));
    }
    // Entries that are gone lose their ids here, and the counter does not step back. If keys 10
    // and 11 had ids 1 and 2, a menu of 11 and 12 gets 2 and 3.
    ids_ = std::move(kept);
    items_.clear();
    // Runs once the tree is complete: adding children earlier could move items and leave the
    // stored pointers dangling.
    index(root_);
    ++revision_;
}

void DbusMenuLayout::index(const DbusMenuItem& item) {
    items_.emplace(item.id, &item);
    for (const auto& child : item.children) index(child);
}

std::int32_t DbusMenuLayout::id_for(std::uint64_t key, std::map<std::uint64_t, std::int32_t>& kept) {
    auto found = ids_.find(key);
    std::int32_t id = found != ids_.end() ? found->second : next_id_++;
    kept[key] = id;
    return id;
}

DbusMenuItem DbusMenuLayout::item_of(const MenuEntry& entry, std::map<std::uint64_t, std::int32_t>& kept) {
    DbusMenuItem item;
    item.id = id_for(entry.key, kept);
    auto& properties = item.properties;
    // A predefined entry becomes a separator. It uses up an id, but returns before keys_ is
    // filled, so entry_of finds nothing for it.
    if (entry.kind == MenuKind::predefined) {
        properties.emplace("type", std::string("separator"));
        return item;
    }
    properties.emplace("type", std::string("standard"));
    properties.emplace("label", dbus_menu_label(entry.text));
    properties.emplace("enabled", entry.enabled);
    properties.emplace("visible", true);
    if (entry.kind == MenuKind::check) {
        properties.emplace("toggle-type", std::string("checkmark"));
        properties.emplace("toggle-state", std::int32_t{entry.checked ? 1 : 0});
    }
    if (entry.accelerator) properties.emplace("shortcut", shortcut_of(*entry.accelerator));
    if (entry.kind == MenuKind::submenu || entry.kind == MenuKind::menu) {
        properties.emplace("children-display", std::string("submenu"));
        for (const auto& child : entry.items) item.children.push_back(item_of(child, kept));
    } else {
        // Only entries without a submenu are recorded, so entry_of gives no key for the id of a
        // submenu or the root.
        keys_.emplace(item.id, entry.key);
    }
    return item;
}

const DbusMenuItem* DbusMenuLayout::find(std::int32_t id) const {
    auto found = items_.find(id);
    return found == items_.end() ? nullptr : found->second;
}

std::optional<std::uint64_t> DbusMenuLayout::entry_of(std::int32_t id) const {
    auto found = keys_.find(id);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

}  // namespace quorvel::shell
