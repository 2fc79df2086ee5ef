/*
 * Keeps menus as a flat table of nodes that refer to each other by number, a parent on one side
 * and a list of items on the other, with 0 for no node. Inserting and removing change both sides
 * together, and the checks on insertion keep the links a forest of limited depth, which the
 * recursive walks need in order to end. Removing only unlinks: nodes are destroyed by a collection
 * from the roots the caller passes plus the app and window menus, or by clearing. Kind names and
 * accelerator texts are translated here too.
 */
#include "shell/menu_model.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace quorvel::shell {
namespace {

// Serves both directions of the lookup, so a kind answered to the page can be sent back unchanged.
// Names match exactly: "menuitem" is no kind.
constexpr std::array<std::pair<MenuKind, std::string_view>, 5> kKindNames = {{
    {MenuKind::menu, "Menu"},
    {MenuKind::submenu, "Submenu"},
    {MenuKind::item, "MenuItem"},
    {MenuKind::check, "Check"},
    {MenuKind::predefined, "Predefined"},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 127 would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Named keys, lower case, and their X keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kNamedKeys = {{
    {"space", "space"},
    {"tab", "Tab"},
    {"enter", "Return"},
    {"return", "Return"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "plus"},
    {"minus", "minus"},
    {"-", "minus"},
    {"=", "equal"},
    {",", "comma"},
    {".", "period"},
    {"/", "slash"},
    {"comma", "comma"},
}};

std::optional<std::string> key_named(std::string_view name) {
    // A single letter or digit is its own key name, in lower case: "K" gives "k". Single
    // punctuation marks go on to the table.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) return lower(name);
    auto key = lower(name);
    for (auto [named, keysym] : kNamedKeys) {
        if (key == named) return std::string(keysym);
    }
    // Function keys from F1 to F24. At most two digits are read, so the number cannot overflow,
    // and it is written out afresh: "f05" gives "F5", while "f0" and "f25" are refused.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
        int number = 0;
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= 24) return "F" + std::to_string(number);
    }
    return std::nullopt;
}

}  // namespace

std::optional<MenuKind> menu_kind_named(std::string_view name) {
    for (auto [kind, text] : kKindNames) {
        if (text == name) return kind;
    }
    return std::nullopt;
}

std::string_view menu_kind_name(MenuKind kind) {
    for (auto [known, text] : kKindNames) {
        if (known == kind) return text;
    }
    return "";
}

Result<Accelerator> parse_accelerator(std::string_view text) {
    auto invalid = [&] { return fail("invalid accelerator: " + std::string(text.substr(0, 64))); };
    if (text.empty() || text.size() > 64) return invalid();
    Accelerator accelerator;
    // Each search for "+" starts one past the beginning of the part, so a part is never empty. In
    // "Ctrl++" the first part is "Ctrl", the next starts at 5, the last character, and is taken
    // whole as "+".
    std::size_t start = 0;
    while (true) {
        // "+" alone, or as the last part ("Ctrl++"), is the plus key.
        auto end = text.find('+', start == text.size() - 1 ? text.size() : start + 1);
        if (end == std::string_view::npos) end = text.size();
        auto part = text.substr(start, end - start);
        bool last = end == text.size();
        // The last part is the key and all before it must be modifiers, so "Ctrl+Shift+K" sets two
        // flags and the key "k", while "K+Ctrl" fails at its first part.
        if (last) {
            auto key = part == "+" ? std::optional<std::string>("plus") : key_named(part);
            if (!key) return invalid();
            accelerator.key = *key;
            return accelerator;
        }
        auto name = lower(part);
        // The "command or control" names mean Control here, whereas "cmd" alone sets super. Naming
        // a modifier twice only sets its flag again.
        if (name == "cmdorctrl" || name == "commandorcontrol" || name == "cmdorcontrol" || name == "commandorctrl" ||
            name == "ctrl" || name == "control") {
            accelerator.control = true;
        } else if (name == "shift") {
            accelerator.shift = true;
        } else if (name == "alt" || name == "option") {
            accelerator.alt = true;
        } else if (name == "super" || name == "cmd" || name == "command" || name == "meta") {
            accelerator.super = true;
        } else {
            return invalid();
        }
        start = end + 1;
        // Refuses a text that ends after a separator, such as "Ctrl+", where the next part would
        // start at 5 in a text of 5 characters.
        if (start >= text.size()) return invalid();
    }
}

Result<void> check_menu_text(std::string_view what, std::string_view text) {
    // The limit counts bytes, not characters, and a text of exactly that length passes.
    if (text.size() > MenuModel::kMaxText) {
        return fail(std::string(what) + " is longer than " + std::to_string(MenuModel::kMaxText) + " bytes");
    }
    return {};
}

Result<std::uint64_t> MenuModel::add(MenuNode node) {
    if (nodes_.size() >= kMaxNodes) return fail("too many menu items (at most " + std::to_string(kMaxNodes) + ")");
    if (auto checked = check_menu_text("the menu text", node.text); !checked) return checked.failure();
    if (auto checked = check_menu_text("the menu id", node.id); !checked) return checked.failure();
    // Links a caller may have filled in are dropped, so they arise only through insert(), which
    // checks them and sets both sides.
    node.parent = 0;
    node.items.clear();
    auto key = next_key_++;
    nodes_.emplace(key, std::move(node));
    return key;
}

MenuNode* MenuModel::find(std::uint64_t key) {
    auto found = nodes_.find(key);
    return found == nodes_.end() ? nullptr : &found->second;
}

const MenuNode* MenuModel::find(std::uint64_t key) const {
    auto found = nodes_.find(key);
    return found == nodes_.end() ? nullptr : &found->second;
}

std::size_t MenuModel::level(std::uint64_t key) const {
    std::size_t depth = 0;
    // Counts the menus above a node: 0 for one without a parent, 1 for its direct items.
    for (auto node = find(key); node && node->parent; node = find(node->parent)) ++depth;
    return depth;
}

std::size_t MenuModel::height(std::uint64_t key) const {
    const auto* node = find(key);
    std::size_t tallest = 0;
    if (!node) return 0;
    // Counts the levels below a node: 0 without items, 2 for a menu holding a submenu that has
    // plain items.
    for (auto item : node->items) tallest = std::max(tallest, height(item) + 1);
    return tallest;
}

// All checks come before the first change, so a refused insertion leaves both nodes as they were.
Result<void> MenuModel::insert(std::uint64_t menu, std::size_t position, std::uint64_t item) {
    auto* parent = find(menu);
    auto* child = find(item);
    if (!parent || !child) return fail("no such menu item");
    if (parent->kind != MenuKind::menu && parent->kind != MenuKind::submenu) return fail("only menus hold items");
    if (child->kind == MenuKind::menu) return fail("a menu cannot be an item; use a submenu");
    if (child->parent) return fail("the item is already in a menu; remove it there first");
    // Walks from the target up to its top. If A holds B, putting A into B goes from B to A and is
    // refused; such a loop would make height(), entry() and find_by_id() recurse without end.
    for (auto above = menu; above; above = find(above)->parent) {
        if (above == item) return fail("a menu cannot contain itself");
    }
    if (parent->items.size() >= kMaxItemsPerMenu) {
        return fail("a menu holds at most " + std::to_string(kMaxItemsPerMenu) + " items");
    }
    // Adds the target's own level, one for the step into it, and the levels the item brings along:
    // a target at level 1 and an item of height 2 reach level 4.
    if (level(menu) + 1 + height(item) > kMaxDepth) {
        return fail("menus nest at most " + std::to_string(kMaxDepth) + " levels deep");
    }
    // A position equal to the size is allowed and appends.
    if (position > parent->items.size()) return fail("position " + std::to_string(position) + " is past the end");
    parent->items.insert(parent->items.begin() + static_cast<std::ptrdiff_t>(position), item);
    child->parent = menu;
    return {};
}

Result<void> MenuModel::remove(std::uint64_t menu, std::uint64_t item) {
    auto* parent = find(menu);
    auto* child = find(item);
    // Only a direct child counts; an item further down has another parent and is refused.
    if (!parent || !child || child->parent != menu) return fail("the item is not in this menu");
    std::erase(parent->items, item);
    child->parent = 0;
    return {};
}

std::optional<std::uint64_t> MenuModel::remove_at(std::uint64_t menu, std::size_t position) {
    auto* parent = find(menu);
    if (!parent || position >= parent->items.size()) return std::nullopt;
    auto item = parent->items[position];
    parent->items.erase(parent->items.begin() + static_cast<std::ptrdiff_t>(position));
    // The items of a live menu are live too, because collect() keeps whatever a kept node holds,
    // so find() cannot return null here.
    find(item)->parent = 0;
    return item;
}

std::optional<std::uint64_t> MenuModel::find_by_id(std::uint64_t menu, std::string_view id) const {
    const auto* node = find(menu);
    if (!node) return std::nullopt;
    for (auto item : node->items) {
        // Searches depth first in menu order. Ids need not be unique, so a match inside an earlier
        // submenu wins over a direct item that comes later.
        if (find(item)->id == id) return item;
        if (auto below = find_by_id(item, id)) return below;
    }
    return std::nullopt;
}

MenuEntry MenuModel::entry(std::uint64_t key) const {
    // The key must name a live node. The result is a full copy of the tree below it and does not
    // follow later changes.
    const auto& node = *find(key);
    MenuEntry out{key, node.kind, node.text, node.enabled, node.checked, node.accelerator, {}};
    for (auto item : node.items) out.items.push_back(entry(item));
    return out;
}

void MenuModel::collect(const std::set<std::uint64_t>& roots) {
    std::set<std::uint64_t> kept;
    std::vector<std::uint64_t> todo(roots.begin(), roots.end());
    if (app_menu) todo.push_back(app_menu);
    if (window_menu) todo.push_back(window_menu);
    while (!todo.empty()) {
        auto key = todo.back();
        todo.pop_back();
        const auto* node = find(key);
        // Skips keys that name no node and nodes already seen, such as an item that is both a root
        // of its own and part of a kept menu.
        if (!node || !kept.insert(key).second) continue;
        todo.insert(todo.end(), node->items.begin(), node->items.end());
    }
    std::erase_if(nodes_, [&](const auto& pair) { return !kept.contains(pair.first); });
    // A kept node whose parent went is detached (a parent goes only when nothing holds it).
    for (auto& [key, node] : nodes_) {
        // Without this, insert() would refuse the node as already in a menu that no longer exists,
        // and its walk up the parents would follow a missing node.
        if (node.parent && !nodes_.contains(node.parent)) node.parent = 0;
    }
}

void MenuModel::clear() {
    // The key counter is not reset, so a key still held elsewhere finds nothing afterwards instead
    // of a newer node.
    nodes_.clear();
    app_menu = 0;
    window_menu = 0;
}

}  // namespace quorvel::shell
