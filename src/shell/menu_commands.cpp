// Menus the page builds and shows as the window's menu bar or as a popup. Menus and their items
// are resources of the page, closed with core:resources:close; a node lives while the page
// holds its id, shows it, or it sits in a menu that lives.

#include <algorithm>
#include <array>

#include "shell/command_args.hpp"
#include "shell/core_commands.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

Error invalid_rid(std::uint64_t rid) { return fail("resource id " + std::to_string(rid) + " is invalid"); }

bool any_of(MenuKind kind, std::initializer_list<MenuKind> kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A failure to read the text and a name that is no menu kind end in the same answer, because the
// caller of the page's API needs to know only which key was wrong and what it should hold.
Result<MenuKind> kind_of(const json& args, const char* key) {
    auto name = args::text(args, key);
    auto kind = name ? menu_kind_named(name.value()) : std::nullopt;
    if (!kind) return fail(std::string("invalid args `") + key + "`: expected a menu kind");
    return *kind;
}

// The node behind `rid`, which must be of the kind the call names.
Result<std::uint64_t> node_of(CoreState& s, std::uint64_t rid, MenuKind kind) {
    // Four cases give the same answer: no such resource, a resource that is not a menu node, a
    // node the model no longer has, and a node of another kind than the call claims. Callers may
    // therefore use the returned key with find() without a null check, as long as no collection
    // runs in between.
    auto found = s.resources.find(rid);
    const auto* ref = found == s.resources.end() ? nullptr : std::get_if<MenuRef>(&found->second);
    const auto* node = ref ? s.menus.find(ref->key) : nullptr;
    if (!node || node->kind != kind) return invalid_rid(rid);
    return ref->key;
}

// The node of {rid, kind}, if it is one of `kinds`.
Result<std::uint64_t> target(CoreState& s, const json& args, std::initializer_list<MenuKind> kinds, const char* what) {
    auto rid = args::id(args, "rid");
    if (!rid) return rid.failure();
    auto kind = kind_of(args, "kind");
    if (!kind) return kind.failure();
    auto key = node_of(s, rid.value(), kind.value());
    if (!key) return key;
    // Comes after node_of, so a wrongly claimed kind is reported as an invalid id, and "a Check
    // has no items" is said only of a node that really is a check item.
    if (!any_of(kind.value(), kinds)) {
        return fail("a " + std::string(menu_kind_name(kind.value())) + " has no " + what);
    }
    return key;
}

// The page's resource id of a node, given one anew if the page closed the last.
std::uint64_t rid_of(CoreState& s, std::uint64_t key) {
    // Looks for an id the page already holds, so asking for the same node twice answers the same
    // id and leaves no second resource for the page to close.
    for (const auto& [rid, resource] : s.resources) {
        if (const auto* ref = std::get_if<MenuRef>(&resource); ref && ref->key == key) return rid;
    }
    // The new resource also makes the node a root in collect_menus, so handing out an id keeps the
    // node alive until the page closes it.
    auto rid = s.next_resource++;
    s.resources.emplace(rid, MenuRef{key});
    return rid;
}

// [rid, id, kind], as items, get and remove_at answer.
json item_json(CoreState& s, std::uint64_t key) {
    // The key must name a live node, since the result of find() is used unchecked. Calling this
    // can add a resource through rid_of, so it is more than a read.
    const auto& node = *s.menus.find(key);
    return json::array({rid_of(s, key), node.id, menu_kind_name(node.kind)});
}

// Gives the host a copy of the whole shown menu, or nothing when no menu is shown. The host does
// not see later edits of the model, so each change to what is shown needs another call. The
// callback keeps a reference to `s`, which has to outlive the bar.
void show_menu_bar(CoreState& s) {
    std::optional<MenuEntry> bar;
    if (auto shown = s.menus.shown()) bar = s.menus.entry(shown);
    s.host.set_menu_bar(bar, [&s](std::uint64_t key) { menu_item_activated(s, key); });
}

// After a change: what the bar shows follows the model, and dropped nodes go.
void changed(CoreState& s) {
    // Nodes without a holder go first, then the bar and the tray menus are built anew from what is
    // left. A node the page must still be able to name needs its resource before this runs.
    collect_menus(s);
    if (s.menus.shown()) show_menu_bar(s);
    show_tray_menus(s);
}

// Declared ahead because building is recursive: build_node fills a submenu through put_items,
// which calls build_item for each entry, which comes back here for a new item.
Result<std::uint64_t> build_node(CoreState& s, MenuKind kind, const json& options);

// An item to put in a menu: [rid, kind] of an existing one, or the options of a new one, whose
// kind follows from what they carry (as the shell's menu API sends them).
Result<std::uint64_t> build_item(CoreState& s, const json& payload) {
    if (payload.is_array()) {
        // The shape is settled before any element is converted. The integer test accepts signed
        // and unsigned numbers alike, so negative ones are still to be refused below.
        bool pair = payload.size() == 2 && payload[0].is_number_integer() && payload[1].is_string();
        auto kind = pair ? menu_kind_named(payload[1].get_ref<const std::string&>()) : std::nullopt;
        // A negative number would wrap when read as unsigned: -1 would turn into
        // 18446744073709551615 and be looked up as an id.
        if (!kind || (!payload[0].is_number_unsigned() && payload[0].get<std::int64_t>() < 0)) {
            return fail("invalid menu item: expected [rid, kind]");
        }
        // An existing node is returned where it stands, without being detached. If it already sits
        // in a menu, MenuModel::insert refuses it later.
        return node_of(s, payload[0].get<std::uint64_t>(), *kind);
    }
    if (!payload.is_object()) return fail("invalid menu item: expected [rid, kind] or its options");
    // The first key that matches decides, so the order matters: options with both "items" and
    // "checked" make a submenu, {"text": "Bold", "checked": false} makes a check item since only
    // the presence of the key counts, and {"text": "Open"} makes a plain item.
    MenuKind kind = payload.contains("item")      ? MenuKind::predefined
                    : payload.contains("items")   ? MenuKind::submenu
                    : payload.contains("checked") ? MenuKind::check
                                                  : MenuKind::item;
    if (payload.contains("icon")) return fail("menu items with icons are not available in this shell");
    return build_node(s, kind, payload);
}

Result<void> put_items(CoreState& s, std::uint64_t menu, std::size_t position, const json& items) {
    if (!items.is_array()) return fail("invalid args `items`: expected an array of menu items");
    // Refuses an oversized array before any node is built. It looks at the array alone;
    // MenuModel::insert applies the same limit again with the items the menu already has.
    if (items.size() > MenuModel::kMaxItemsPerMenu) {
        return fail("a menu holds at most " + std::to_string(MenuModel::kMaxItemsPerMenu) + " items");
    }
    // Items go in one by one, and `position` advances with each so they keep the array's order:
    // three items put at 2 land at 2, 3 and 4. The first failure ends the loop with the earlier
    // items still in place, so callers have to collect and redraw on failure too.
    for (const auto& payload : items) {
        auto item = build_item(s, payload);
        if (!item) return item.failure();
        if (auto put = s.menus.insert(menu, position++, item.value()); !put) return put;
    }
    return {};
}

// Only the separator among the shell's predefined items exists here: the others act on the
// app or the window in ways the page is not granted or a GTK menu does not have.
Result<void> predefined(const json& options) {
    auto item = options.find("item");
    if (item != options.end() && *item == "Separator") return {};
    // {"About": {...}} names the item by its only key.
    std::string name;
    if (item != options.end() && item->is_string()) name = item->get<std::string>();
    if (item != options.end() && item->is_object() && item->size() == 1) name = item->begin().key();
    // The name is the page's own text, so at most 64 bytes of it are repeated. It is empty when
    // "item" is absent or has neither of the two shapes read above.
    return fail("the predefined menu item " + name.substr(0, 64) + " is not available in this shell");
}

// Reads and checks the options into a local node, adds it to the model, then fills it if it is a
// menu. Nothing is in the model if an option is refused, but if an item fails, the node and the
// items built so far remain there without a holder until the next collect_menus.
Result<std::uint64_t> build_node(CoreState& s, MenuKind kind, const json& options) {
    if (!options.is_object()) return fail("invalid args `options`: expected an object");
    MenuNode node;
    node.kind = kind;
    if (kind == MenuKind::predefined) {
        if (auto known = predefined(options); !known) return known.failure();
        node.text = "Separator";
        node.enabled = false;
    } else if (kind != MenuKind::menu) {
        // A top-level menu keeps an empty text; the other kinds take theirs from the options, or
        // an empty one if it is not given.
        node.text = args::optional_text(options, "text").value_or("");
    }
    node.id = args::optional_text(options, "id").value_or("");
    if (options.contains("enabled")) {
        // The value is checked for every kind but applied only to kinds that can be switched, so
        // {"item": "Separator", "enabled": true} is accepted and the separator stays disabled.
        auto enabled = args::flag(options, "enabled");
        if (!enabled) return enabled.failure();
        if (any_of(kind, {MenuKind::item, MenuKind::check, MenuKind::submenu})) node.enabled = enabled.value();
    }
    if (kind == MenuKind::check && options.contains("checked")) {
        auto checked = args::flag(options, "checked");
        if (!checked) return checked.failure();
        node.checked = checked.value();
    }
    // On a menu, a submenu or a separator the accelerator is ignored without being parsed, so even
    // a malformed one does not fail there.
    if (auto accelerator = args::optional_text(options, "accelerator");
        accelerator && any_of(kind, {MenuKind::item, MenuKind::check})) {
        auto parsed = parse_accelerator(*accelerator);
        if (!parsed) return parsed.failure();
        node.accelerator = parsed.value();
    }
    auto key = s.menus.add(std::move(node));
    if (!key) return key;
    // The default id needs the key, which exists only after add(): a node with key 7 becomes
    // "menu-item-7". Activation reports nothing but the id, so an empty one would leave the page
    // unable to tell which item was chosen.
    if (s.menus.find(key.value())->id.empty())
        s.menus.find(key.value())->id = "menu-item-" + std::to_string(key.value());
    // The test for "items" has to come before the lookup, because reading an absent key of a const
    // json object with [] is undefined.
    if (any_of(kind, {MenuKind::menu, MenuKind::submenu}) && options.contains("items")) {
        if (auto put = put_items(s, key.value(), 0, options["items"]); !put) return put.failure();
    }
    return key;
}

// {"Logical": {x, y}}, {"Physical": {x, y}} or {x, y} (logical), in the window's inner area.
Result<std::optional<Position>> popup_position(CoreState& s, const json& args) {
    auto at = args.find("at");
    // No position is a valid answer, kept apart from a failure: the result then holds an empty
    // optional, which is passed on to the host as it is.
    if (at == args.end() || at->is_null()) return std::optional<Position>{};
    const json* point = &*at;
    double scale = 1.0;
    if (at->is_object() && at->contains("Logical")) point = &(*at)["Logical"];
    if (at->is_object() && at->contains("Physical")) {
        point = &(*at)["Physical"];
        // Physical coordinates are divided by the scale factor to give logical ones: x = 300 at a
        // factor of 1.5 becomes 200. Logical and bare points keep the factor of 1.
        scale = s.host.window_state().scale_factor;
        // Written as a negation so that NaN is replaced along with zero and negative factors; the
        // division below would otherwise give a useless or infinite value.
        if (!(scale > 0)) scale = 1.0;
    }
    auto coordinate = [&](const char* key) -> std::optional<int> {
        if (!point->is_object() || !point->contains(key) || !(*point)[key].is_number()) return std::nullopt;
        double value = (*point)[key].get<double>() / scale;
        // The range keeps the cast to int defined, and in this form it refuses NaN as well. The
        // cast drops the fraction, so 199.8 becomes 199.
        if (!(value >= -1e6 && value <= 1e6)) return std::nullopt;
        return static_cast<int>(value);
    };
    auto x = coordinate("x");
    auto y = coordinate("y");
    if (!x || !y) return fail("invalid args `at`: expected a position");
    return std::optional<Position>(Position{*x, *y});
}

Result<void> window_is_main(CoreState& s, const json& args) {
    auto window = args.find("window");
    // A call that leaves the window out, or passes null, means this one; otherwise the label has
    // to match exactly.
    if (window == args.end() || window->is_null() || *window == s.context.window.label) return {};
    return fail("no window by that label");
}

// The menu shown before, as [rid, id], or null.
json previous_menu(CoreState& s, std::uint64_t key) {
    // Key 0 stands for no menu. Any other key in the app or window slot names a live node, because
    // MenuModel::collect treats both slots as roots, so find() needs no check here.
    if (!key) return nullptr;
    return json::array({rid_of(s, key), s.menus.find(key)->id});
}

// Serves both the app menu and the window menu; `slot` is the member of the model that receives
// the new key.
Result<json> set_shown(CoreState& s, const json& args, std::uint64_t MenuModel::*slot) {
    auto rid = args::id(args, "rid");
    if (!rid) return rid.failure();
    // Only a top-level menu is accepted, so a submenu's id is answered as invalid.
    auto key = node_of(s, rid.value(), MenuKind::menu);
    if (!key) return key.failure();
    // Has to run before the slot is overwritten. It also gives the earlier menu a resource if it
    // has none, and without that the collection below could drop the very node whose id is being
    // returned.
    auto before = previous_menu(s, s.menus.*slot);
    s.menus.*slot = key.value();
    show_menu_bar(s);
    collect_menus(s);
    return before;
}

// These lists name the kinds each group of commands accepts, and build_node reads the same
// properties for the same kinds. A kind added on one side only could be created with a property
// that no command changes, or the reverse.
constexpr std::initializer_list<MenuKind> kWithText = {MenuKind::submenu, MenuKind::item, MenuKind::check,
                                                       MenuKind::predefined};
constexpr std::initializer_list<MenuKind> kMenus = {MenuKind::menu, MenuKind::submenu};
constexpr std::initializer_list<MenuKind> kEnabling = {MenuKind::submenu, MenuKind::item, MenuKind::check};
constexpr std::initializer_list<MenuKind> kWithKeys = {MenuKind::item, MenuKind::check};

Result<json> insert_items(CoreState& s, const json& args, std::optional<std::size_t> at) {
    auto menu = target(s, args, kMenus, "items");
    if (!menu) return menu.failure();
    // Without a position the items go at the end: a menu of three gets them from position 3 on.
    // The size is taken before put_items starts to change it.
    std::size_t position = at.value_or(s.menus.find(menu.value())->items.size());
    auto items = args.find("items");
    if (items == args.end()) return fail("invalid args `items`: expected an array of menu items");
    auto put = put_items(s, menu.value(), position, *items);
    // Runs before the result is looked at, because a failed put_items may have placed some items,
    // which must be shown, and built others that nothing holds, which must go.
    changed(s);
    if (!put) return put.failure();
    return json(nullptr);
}

// The size has to equal the number of entries: one entry too many does not compile, while one too
// few leaves an empty command at the end.
constexpr std::array<CoreCommand, 22> kMenu = {{
    {"core:menu:new",
     [](CoreState& s, const json& args) -> Result<json> {
         auto kind = kind_of(args, "kind");
         if (!kind) return kind.failure();
         auto options = args.find("options");
         // Missing or null options count as an empty object, so a menu can be created from its
         // kind alone and gets a generated id.
         auto key =
             build_node(s, kind.value(), options == args.end() || options->is_null() ? json::object() : *options);
         if (!key) {
             // Drops whatever build_node added before it failed, such as a submenu whose third
             // item was refused, together with its first two.
             collect_menus(s);
             return key.failure();
         }
         // Until this resource exists nothing holds the new node, so no collection may run between
         // build_node and here. A fresh node has no id yet, which makes the search in rid_of
         // needless.
         auto rid = s.next_resource++;
         s.resources.emplace(rid, MenuRef{key.value()});
         return json::array({rid, s.menus.find(key.value())->id});
     }},
    {"core:menu:append",
     [](CoreState& s, const json& args) -> Result<json> { return insert_items(s, args, std::nullopt); }},
    {"core:menu:prepend", [](CoreState& s, const json& args) -> Result<json> { return insert_items(s, args, 0); }},
    {"core:menu:insert",
     [](CoreState& s, const json& args) -> Result<json> {
         auto position = args::position(args, "position");
         if (!position) return position.failure();
         return insert_items(s, args, position.value());
     }},
    {"core:menu:remove",
     [](CoreState& s, const json& args) -> Result<json> {
         auto menu = target(s, args, kMenus, "items");
         if (!menu) return menu.failure();
         auto item = args.find("item");
         // Only the array form is let through, so build_item looks up an existing node here and
         // cannot create one.
         if (item == args.end() || !item->is_array()) return fail("invalid args `item`: expected [rid, kind]");
         auto key = build_item(s, *item);
         if (!key) return key.failure();
         // The item was found by a resource id, and that resource keeps it alive through the
         // collection in changed(), so the page can insert it elsewhere afterwards.
         auto removed = s.menus.remove(menu.value(), key.value());
         changed(s);
         if (!removed) return removed.failure();
         return json(nullptr);
     }},
    {"core:menu:remove_at",
     [](CoreState& s, const json& args) -> Result<json> {
         auto menu = target(s, args, kMenus, "items");
         if (!menu) return menu.failure();
         auto position = args::position(args, "position");
         if (!position) return position.failure();
         auto removed = s.menus.remove_at(menu.value(), position.value());
         // The answer is built before changed(), because item_json gives the removed item a
         // resource. In the other order an item the page held no id for would be collected and
         // then looked up. A position past the end answers null, not a failure.
         json answer = removed ? item_json(s, *removed) : json(nullptr);
         changed(s);
         return answer;
     }},
    {"core:menu:items",
     [](CoreState& s, const json& args) -> Result<json> {
         auto menu = target(s, args, kMenus, "items");
         if (!menu) return menu.failure();
         json items = json::array();
         // Listing gives each item an id the page then holds. That adds resources but leaves the
         // list being walked untouched.
         for (auto item : s.menus.find(menu.value())->items) items.push_back(item_json(s, item));
         return items;
     }},
    {"core:menu:get",
     [](CoreState& s, const json& args) -> Result<json> {
         auto menu = target(s, args, kMenus, "items");
         if (!menu) return menu.failure();
         auto id = args::text(args, "id");
         if (!id) return id.failure();
         // The search goes down into submenus as well, so the item found need not be a direct
         // child of the menu.
         auto found = s.menus.find_by_id(menu.value(), id.value());
         return found ? item_json(s, *found) : json(nullptr);
     }},
    {"core:menu:popup",
     [](CoreState& s, const json& args) -> Result<json> {
         auto menu = target(s, args, kMenus, "items");
         if (!menu) return menu.failure();
         if (auto window = window_is_main(s, args); !window) return window.failure();
         auto at = popup_position(s, args);
         if (!at) return at.failure();
         // The popup shows a copy and reports back a key, which is looked up anew on activation,
         // so an item dropped or disabled while the popup is open is ignored.
         auto shown = s.host.popup_menu(s.menus.entry(menu.value()), at.value(),
                                        [&s](std::uint64_t key) { menu_item_activated(s, key); });
         if (!shown) return shown.failure();
         return json(nullptr);
     }},
    {"core:menu:set_as_app_menu",
     [](CoreState& s, const json& args) -> Result<json> { return set_shown(s, args, &MenuModel::app_menu); }},
    {"core:menu:set_as_window_menu",
     [](CoreState& s, const json& args) -> Result<json> {
         // The label is checked first, so a call for another window changes neither the slot nor
         // the bar.
         if (auto window = window_is_main(s, args); !window) return window.failure();
         return set_shown(s, args, &MenuModel::window_menu);
     }},
    {"core:menu:text",
     [](CoreState& s, const json& args) -> Result<json> {
         auto node = target(s, args, kWithText, "text");
         if (!node) return node.failure();
         return json(s.menus.find(node.value())->text);
     }},
    {"core:menu:set_text",
     [](CoreState& s, const json& args) -> Result<json> {
         auto node = target(s, args, kWithText, "text");
         if (!node) return node.failure();
         auto text = args::text(args, "text");
         if (!text) return text.failure();
         // MenuModel::add checks the length only when a node is created, so a text written
         // straight into the node has to pass the same limit here.
         if (auto checked = check_menu_text("the menu text", text.value()); !checked) return checked.failure();
         s.menus.find(node.value())->text = std::move(text.value());
         changed(s);
         return json(nullptr);
     }},
    {"core:menu:is_enabled",
     [](CoreState& s, const json& args) -> Result<json> {
         auto node = target(s, args, kEnabling, "enabled state");
         if (!node) return node.failure();
         return json(s.menus.find(node.value())->enabled);
     }},
    {"core:menu:set_enabled",
     [](CoreState& s, const json& args) -> Result<json> {
         auto node = target(s, args, kEnabling, "enabled state");
         if (!node) return node.failure();
         auto enabled = args::flag(args, "enabled");
         if (!enabled) return enabled.failure();
         s.menus.find(node.value())->enabled = enabled.value();
         changed(s);
         return json(nullptr);
     }},
    {"core:menu:set_accelerator",
     [](CoreState& s, const json& args) -> Result<json> {
         auto node = target(s, args, kWithKeys, "accelerator");
         if (!node) return node.failure();
         // Stays empty when the argument is absent or null, which clears the item's accelerator.
         // Text that does not parse returns before the node is touched, so the old keys stay in
         // force.
         std::optional<Accelerator> accelerator;
         if (auto text = args::optional_text(args, "accelerator")) {
             auto parsed = parse_accelerator(*text);
             if (!parsed) return parsed.failure();
             accelerator = parsed.value();
         } else if (args.contains("accelerator") && !args["accelerator"].is_null()) {
             return fail("invalid args `accelerator`: expected a string or null");
         }
         s.menus.find(node.value())->accelerator = accelerator;
         changed(s);
         return json(nullptr);
     }},
    // Checked state belongs to check items only, so these take the id alone.
    {"core:menu:is_checked",
     [](CoreState& s, const json& args) -> Result<json> {
         auto rid = args::id(args, "rid");
         if (!rid) return rid.failure();
         auto node = node_of(s, rid.value(), MenuKind::check);
         if (!node) return node.failure();
         return json(s.menus.find(node.value())->checked);
     }},
    // For macOS's application menu only; elsewhere the shell does nothing with them.
    {"core:menu:set_as_windows_menu_for_nsapp", [](CoreState&, const json&) -> Result<json> { return json(nullptr); }},
    {"core:menu:set_as_help_menu_for_nsapp", [](CoreState&, const json&) -> Result<json> { return json(nullptr); }},
    // The default menu is made of predefined items, and menu icons are not drawn here.
    {"core:menu:create_default",
     [](CoreState&, const json&) -> Result<json> { return fail("the default menu is not available in this shell"); }},
    {"core:menu:set_icon",
     [](CoreState&, const json&) -> Result<json> {
         return fail("menu items with icons are not available in this shell");
     }},
    {"core:menu:set_checked",
     [](CoreState& s, const json& args) -> Result<json> {
         auto rid = args::id(args, "rid");
         if (!rid) return rid.failure();
         auto node = node_of(s, rid.value(), MenuKind::check);
         if (!node) return node.failure();
         auto checked = args::flag(args, "checked");
         if (!checked) return checked.failure();
         // Sets the state without emitting a menu event, unlike an activation, so a page that
         // calls this from its event handler does not trigger itself.
         s.menus.find(node.value())->checked = checked.value();
         changed(s);
         return json(nullptr);
     }},
}};

}  // namespace

void collect_menus(CoreState& s) {
    // Gathers the roots the model cannot know of: nodes the page has ids for and menus attached to
    // tray icons. MenuModel::collect adds the app and window menus itself and keeps everything
    // below a root.
    std::set<std::uint64_t> held;
    for (const auto& [rid, resource] : s.resources) {
        if (const auto* ref = std::get_if<MenuRef>(&resource)) held.insert(ref->key);
    }
    for (const auto& [key, tray] : s.trays) {
        if (tray.menu) held.insert(tray.menu);
    }
    s.menus.collect(held);
}

void menu_item_activated(CoreState& s, std::uint64_t key) {
    auto* node = s.menus.find(key);
    // The key comes from a copy shown earlier, so the node may since have been dropped or
    // disabled; such activations are ignored without an event.
    if (!node || !node->enabled || !any_of(node->kind, {MenuKind::item, MenuKind::check})) return;
    if (node->kind == MenuKind::check) {
        // Flipped before the event goes out, so a page that asks for the checked state in its
        // handler gets the new one. Bar and tray menus are copies and have to be shown again;
        // nothing was unlinked, so no collection is needed.
        node->checked = !node->checked;
        if (s.menus.shown()) show_menu_bar(s);
        show_tray_menus(s);
    }
    s.emit(kMenuEvent, node->id);
}

void forget_menus(CoreState& s) {
    // Read before clear(), which resets the slots that say whether a menu is shown. The host is
    // called only if there is a bar to take away.
    bool had_bar = s.menus.shown() != 0;
    s.menus.clear();
    if (had_bar) s.host.set_menu_bar(std::nullopt, {});
}

std::span<const CoreCommand> menu_commands() { return kMenu; }

}  // namespace quorvel::shell
