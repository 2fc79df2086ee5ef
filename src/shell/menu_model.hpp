#pragma once
// Menus the page builds: a forest of nodes keyed by the shell, the menus shown as the app's and
// the window's, and the copy a host renders. Page input builds all of it, so every dimension is
// bounded and every insertion is checked (no cycles, no item in two places).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quorvel::shell {

enum class MenuKind { menu, submenu, item, check, predefined };

std::optional<MenuKind> menu_kind_named(std::string_view name);
// "Menu", "Submenu", "MenuItem", "Check", "Predefined".
std::string_view menu_kind_name(MenuKind kind);

// A key chord: modifiers and one key, the key as an X keysym name ("q", "F5", "Return").
struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;

    bool operator==(const Accelerator&) const = default;
};

// "CmdOrCtrl+Shift+Q" and the like: modifiers joined with '+', then the key.
Result<Accelerator> parse_accelerator(std::string_view text);

struct MenuNode {
    MenuKind kind = MenuKind::item;
    std::string id;    // the page's name for it, sent back when it is picked
    std::string text;  // predefined items: only "Separator" exists here
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    std::uint64_t parent = 0;
    std::vector<std::uint64_t> items;  // menus and submenus
};

// One menu as a host shows it: a plain copy, so the host never reaches into the model.
struct MenuEntry {
    std::uint64_t key = 0;  // what the host reports back when the entry is picked
    MenuKind kind = MenuKind::item;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    std::vector<MenuEntry> items;

    bool operator==(const MenuEntry&) const = default;
};

class MenuModel {
public:
    static constexpr std::size_t kMaxNodes = 1024;
    static constexpr std::size_t kMaxItemsPerMenu = 128;
    static constexpr std::size_t kMaxDepth = 8;  // levels of items below a menu
    static constexpr std::size_t kMaxText = 256;

    // A new detached node; fails past kMaxNodes or with a text or id longer than kMaxText.
    Result<std::uint64_t> add(MenuNode node);
    MenuNode* find(std::uint64_t key);
    const MenuNode* find(std::uint64_t key) const;

    // Puts `item` at `position` (at most the count) of `menu`.
    Result<void> insert(std::uint64_t menu, std::size_t position, std::uint64_t item);
    Result<void> remove(std::uint64_t menu, std::uint64_t item);
    // The key of the item that was at `position`, if there was one.
    std::optional<std::uint64_t> remove_at(std::uint64_t menu, std::size_t position);
    // The first node with this id below `menu`, depth first.
    std::optional<std::uint64_t> find_by_id(std::uint64_t menu, std::string_view id) const;

    MenuEntry entry(std::uint64_t key) const;

    // Removes every node that is neither in `roots`, shown, nor below one of those.
    void collect(const std::set<std::uint64_t>& roots);
    void clear();

    std::uint64_t app_menu = 0;     // 0: none
    std::uint64_t window_menu = 0;  // 0: none; shown instead of the app's when set
    // The menu the window shows: its own, else the app's.
    std::uint64_t shown() const { return window_menu ? window_menu : app_menu; }

private:
    std::size_t level(std::uint64_t key) const;
    std::size_t height(std::uint64_t key) const;

    std::map<std::uint64_t, MenuNode> nodes_;
    std::uint64_t next_key_ = 1;
};

Result<void> check_menu_text(std::string_view what, std::string_view text);

}  // namespace quorvel::shell
