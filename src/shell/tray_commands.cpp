// Tray icons the page makes, where the desktop has a place for them. Each is a resource of the
// page: closing its id, or removing it by its own id, takes it off the desktop, and so does the
// page going.

#include <array>

#include "shell/command_args.hpp"
#include "shell/core_commands.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

// Page input makes these; a desktop's tray has room for few, and an icon goes over the bus.
constexpr std::size_t kMaxTrays = 16;
// The limit holds for each side on its own: 256 x 256 passes icon_of, 257 x 16 does not.
constexpr int kMaxIconSide = 256;

// Three things must hold for a rid: it names a resource, that resource is a TrayRef, and the tray
// it points to is still in s.trays. The last test catches references that forget_trays leaves
// behind. Callers go on to use s.trays.at with the key and rely on this check.
Result<std::uint64_t> tray_of(CoreState& s, const json& args) {
    auto rid = args::id(args, "rid");
    if (!rid) return rid.failure();
    auto found = s.resources.find(rid.value());
    const auto* ref = found == s.resources.end() ? nullptr : std::get_if<TrayRef>(&found->second);
    if (!ref || !s.trays.contains(ref->key)) return fail("resource id " + std::to_string(rid.value()) + " is invalid");
    return ref->key;
}

// The way back from tray_of. The rid that already points to the tray is reused, so asking twice
// for the same icon gives the same number; a new one is made only when none is left.
std::uint64_t rid_of(CoreState& s, std::uint64_t key) {
    for (const auto& [rid, resource] : s.resources) {
        if (const auto* ref = std::get_if<TrayRef>(&resource); ref && ref->key == key) return rid;
    }
    auto rid = s.next_resource++;
    s.resources.emplace(rid, TrayRef{key});
    return rid;
}

// No match is not an error: get_by_id answers it with null, and remove_by_id does nothing.
std::optional<std::uint64_t> tray_by_id(CoreState& s, const std::string& id) {
    for (const auto& [key, tray] : s.trays) {
        if (tray.shown.id == id) return key;
    }
    return std::nullopt;
}

// Declared ahead because show hands the host a callback to it, while its body stands further down.
void clicked(CoreState& s, std::uint64_t key, const TrayClick& click);

// The menu as the desktop draws it from the tray: a copy of the model's, made again on each change.
std::optional<MenuEntry> menu_shown(CoreState& s, const TrayState& tray) {
    // Key 0 stands for no menu. A key whose menu has left s.menus counts as none too, so entry is
    // only asked for a menu that exists.
    if (!tray.menu || !s.menus.find(tray.menu)) return std::nullopt;
    return s.menus.entry(tray.menu);
}

// Puts both new and changed icons on the desktop. The key must be in s.trays, or `at` throws. The
// menu copy is refreshed first, so the host gets the model as it is now. Both callbacks keep a
// reference to s, which therefore has to outlive the icons.
Result<void> show(CoreState& s, std::uint64_t key) {
    auto& tray = s.trays.at(key);
    tray.shown.menu = menu_shown(s, tray);
    return s.host.show_tray_icon(
        key, tray.shown, [&s](std::uint64_t icon, const TrayClick& click) { clicked(s, icon, click); },
        [&s](std::uint64_t item) { menu_item_activated(s, item); });
}

// Takes the icon off the desktop, then drops the tray and each resource that refers to it, so that
// no rid is left pointing at a tray that is gone. collect_menus comes last, when the tray no
// longer holds its menu.
void remove(CoreState& s, std::uint64_t key) {
    s.host.remove_tray_icon(key);
    s.trays.erase(key);
    std::erase_if(s.resources, [&](const auto& pair) {
        const auto* ref = std::get_if<TrayRef>(&pair.second);
        return ref && ref->key == key;
    });
    collect_menus(s);
}

// A click shows the icon's menu (right button, or left when asked, where a popup can open),
// and the page hears of it.
void clicked(CoreState& s, std::uint64_t key, const TrayClick& click) {
    // Looked up by key rather than captured, since a click may still arrive for a tray that has
    // been removed; such a click is ignored.
    auto found = s.trays.find(key);
    if (found == s.trays.end()) return;
    const auto& tray = found->second;
    // "Right" counts whatever the flag says, "Left" only with menu_on_left_click, and another
    // button such as "Middle" never opens the menu.
    bool menu_button = click.button == "Right" || (click.button == "Left" && tray.menu_on_left_click);
    if (tray.menu && menu_button && click.popup_possible && s.menus.find(tray.menu)) {
        // Refused only while another popup is shown, which then stays.
        (void)s.host.popup_menu(s.menus.entry(tray.menu), std::nullopt,
                                [&s](std::uint64_t item) { menu_item_activated(s, item); });
    }
    // Sent whether or not a menu was opened, so the page also hears of clicks on an icon without
    // one.
    s.emit(kTrayEvent, json{{"button", click.button},
                            {"id", tray.shown.id},
                            {"position", {{"x", click.position.x}, {"y", click.position.y}}},
                            {"type", "Click"}});
}

// Three outcomes: a failure for a bad or too large image, an empty optional for null, and
// otherwise the image.
Result<std::optional<Image>> icon_of(CoreState& s, const json& value) {
    if (value.is_null()) return std::optional<Image>{};
    auto image = image_argument(s, value);
    if (!image) return image.failure();
    if (image.value().width > kMaxIconSide || image.value().height > kMaxIconSide) {
        return fail("a tray icon is at most " + std::to_string(kMaxIconSide) + " x " + std::to_string(kMaxIconSide) +
                    " pixels");
    }
    return std::optional<Image>(std::move(image.value()));
}

// [rid, kind] of a menu or submenu, or null for none.
Result<std::uint64_t> menu_of(CoreState& s, const json& value) {
    if (value.is_null()) return std::uint64_t{0};
    // The order matters: size before indexing, type before reading. A signed number has to be
    // tested for its sign, because reading -1 as std::uint64_t would give 18446744073709551615
    // instead of an error.
    bool pair = value.is_array() && value.size() == 2 && value[0].is_number_integer() &&
                (value[0].is_number_unsigned() || value[0].get<std::int64_t>() >= 0) && value[1].is_string();
    auto kind = pair ? menu_kind_named(value[1].get_ref<const std::string&>()) : std::nullopt;
    if (!kind || (*kind != MenuKind::menu && *kind != MenuKind::submenu)) {
        return fail("invalid args `menu`: expected [rid, kind] of a menu");
    }
    auto rid = value[0].get<std::uint64_t>();
    auto found = s.resources.find(rid);
    const auto* ref = found == s.resources.end() ? nullptr : std::get_if<MenuRef>(&found->second);
    const auto* node = ref ? s.menus.find(ref->key) : nullptr;
    // The kind the page gave must agree with the node's own, so a rid of a submenu passed off as a
    // menu is refused like an unknown one.
    if (!node || node->kind != *kind) return fail("resource id " + std::to_string(rid) + " is invalid");
    // The key of the menu node, not the rid: TrayState::menu and s.menus work with keys.
    return ref->key;
}

// null or a string of menu-text length, for the tooltip and the title.
Result<std::string> label_of(const json& args, const char* key) {
    auto value = args.find(key);
    // Missing and null both give the empty string, which is how set_tooltip and set_title clear a
    // text.
    if (value == args.end() || value->is_null()) return std::string();
    if (!value->is_string()) return fail(std::string("invalid args `") + key + "`: expected a string or null");
    if (auto checked = check_menu_text(std::string("the tray ") + key, value->get_ref<const std::string&>());
        !checked) {
        return checked.failure();
    }
    return value->get<std::string>();
}

// A change to a shown icon: made, then shown; a desktop that refuses leaves it as it was.
template <class Change>
Result<json> change(CoreState& s, const json& args, Change apply) {
    auto key = tray_of(s, args);
    if (!key) return key.failure();
    // A full copy, taken before apply, since show also overwrites the menu copy in the tray;
    // putting it back undoes both.
    auto before = s.trays.at(key.value());
    // Only a refused show brings `before` back, so an apply that can fail must do so before it
    // touches the tray.
    if (auto applied = apply(s.trays.at(key.value())); !applied) return applied.failure();
    if (auto shown = show(s, key.value()); !shown) {
        s.trays.at(key.value()) = std::move(before);
        return shown.failure();
    }
    // Run after the new state has been accepted: until then the old menu may be needed again by
    // the restored tray.
    collect_menus(s);
    return json(nullptr);
}

constexpr std::array<CoreCommand, 11> kTray = {{
    {"core:tray:new",
     [](CoreState& s, const json& args) -> Result<json> {
         static const json kNoOptions = json::object();
         auto found = args.find("options");
         const json& given = found == args.end() || found->is_null() ? kNoOptions : *found;
         if (!given.is_object()) return fail("invalid args `options`: expected an object");
         // Checked before adding: with 15 icons a sixteenth is made, with 16 the next is refused.
         if (s.trays.size() >= kMaxTrays)
             return fail("too many tray icons (at most " + std::to_string(kMaxTrays) + ")");
         TrayState tray;
         // Taken before the remaining options are checked, so a creation that fails uses up its
         // number: if key 3 fails, the next default id is "tray-icon-4".
         auto key = s.next_tray++;
         tray.shown.id = args::optional_text(given, "id").value_or("tray-icon-" + std::to_string(key));
         if (auto checked = check_menu_text("the tray id", tray.shown.id); !checked) return checked.failure();
         auto tooltip = label_of(given, "tooltip");
         if (!tooltip) return tooltip.failure();
         tray.shown.tooltip = tooltip.value();
         auto title = label_of(given, "title");
         if (!title) return title.failure();
         tray.shown.title = title.value();
         // Without an icon of its own, the tray shows the app's.
         if (auto icon = given.find("icon"); icon != given.end() && !icon->is_null()) {
             auto image = icon_of(s, *icon);
             if (!image) return image.failure();
             tray.shown.icon = std::move(image.value());
         } else {
             const auto& app = s.context.window_icon;
             tray.shown.icon = Image{app.width, app.height, app.rgba};
         }
         // An explicit null is allowed here and gives key 0, the same as leaving the option out.
         if (auto menu = given.find("menu"); menu != given.end()) {
             auto node = menu_of(s, *menu);
             if (!node) return node.failure();
             tray.menu = node.value();
         }
         // Two spellings of one option. When both are given, the second in this list wins; when
         // neither is, the default of TrayState stays.
         for (auto key_name : {"menuOnLeftClick", "showMenuOnLeftClick"}) {
             if (given.contains(key_name)) {
                 auto on_left = args::flag(given, key_name);
                 if (!on_left) return on_left.failure();
                 tray.menu_on_left_click = on_left.value();
             }
         }
         // The tray has to be in the map before show, which finds it by key. On refusal it is
         // erased again, and as the rid is made only afterwards, no resource is left over.
         s.trays.emplace(key, std::move(tray));
         if (auto shown = show(s, key); !shown) {
             s.trays.erase(key);
             return shown.failure();
         }
         auto rid = s.next_resource++;
         s.resources.emplace(rid, TrayRef{key});
         // The id is read back from the map because `tray` has been moved from.
         return json::array({rid, s.trays.at(key).shown.id});
     }},
    {"core:tray:get_by_id",
     [](CoreState& s, const json& args) -> Result<json> {
         auto id = args::text(args, "id");
         if (!id) return id.failure();
         auto key = tray_by_id(s, id.value());
         return key ? json(rid_of(s, *key)) : json(nullptr);
     }},
    {"core:tray:remove_by_id",
     [](CoreState& s, const json& args) -> Result<json> {
         auto id = args::text(args, "id");
         if (!id) return id.failure();
         if (auto key = tray_by_id(s, id.value())) remove(s, *key);
         return json(nullptr);
     }},
    {"core:tray:set_icon",
     [](CoreState& s, const json& args) -> Result<json> {
         auto icon = args.find("icon");
         // Unlike in core:tray:new, null or a missing icon does not fall back to the app's icon:
         // the tray is left with no image.
         auto image = icon_of(s, icon == args.end() ? json(nullptr) : *icon);
         if (!image) return image.failure();
         // The icon has been checked by now, so a bad image is reported ahead of a bad rid. Moving
         // it out is fine because change calls apply at most once.
         return change(s, args, [&](TrayState& tray) -> Result<void> {
             tray.shown.icon = std::move(image.value());
             return {};
         });
     }},
    {"core:tray:set_menu",
     [](CoreState& s, const json& args) -> Result<json> {
         auto menu = args.find("menu");
         auto node = menu_of(s, menu == args.end() ? json(nullptr) : *menu);
         if (!node) return node.failure();
         return change(s, args, [&](TrayState& tray) -> Result<void> {
             tray.menu = node.value();
             return {};
         });
     }},
    {"core:tray:set_tooltip",
     [](CoreState& s, const json& args) -> Result<json> {
         auto tooltip = label_of(args, "tooltip");
         if (!tooltip) return tooltip.failure();
         return change(s, args, [&](TrayState& tray) -> Result<void> {
             tray.shown.tooltip = tooltip.value();
             return {};
         });
     }},
    {"core:tray:set_title",
     [](CoreState& s, const json& args) -> Result<json> {
         auto title = label_of(args, "title");
         if (!title) return title.failure();
         return change(s, args, [&](TrayState& tray) -> Result<void> {
             tray.shown.title = title.value();
             return {};
         });
     }},
    {"core:tray:set_visible",
     [](CoreState& s, const json& args) -> Result<json> {
         auto visible = args::flag(args, "visible");
         if (!visible) return visible.failure();
         return change(s, args, [&](TrayState& tray) -> Result<void> {
             tray.shown.visible = visible.value();
             return {};
         });
     }},
    // The icon goes to the desktop over the bus, never through a file, so there is no folder to
    // set; and template icons are a macOS matter. Both are accepted and change nothing.
    {"core:tray:set_temp_dir_path",
     [](CoreState& s, const json& args) -> Result<json> {
         // The rid is still checked, so a closed tray gives the same error here as in the other
         // setters.
         auto key = tray_of(s, args);
         if (!key) return key.failure();
         return json(nullptr);
     }},
    {"core:tray:set_icon_as_template",
     [](CoreState& s, const json& args) -> Result<json> {
         auto key = tray_of(s, args);
         if (!key) return key.failure();
         return json(nullptr);
     }},
    {"core:tray:set_show_menu_on_left_click",
     [](CoreState& s, const json& args) -> Result<json> {
         auto on_left = args::flag(args, "onLeft");
         if (!on_left) return on_left.failure();
         auto key = tray_of(s, args);
         if (!key) return key.failure();
         // No show is needed: the flag is not part of what the desktop is given. clicked reads it
         // from the map, so it counts from the next click.
         s.trays.at(key.value()).menu_on_left_click = on_left.value();
         return json(nullptr);
     }},
}};

}  // namespace

// Erases the tray's entries in s.resources as well, so a caller must not keep an iterator to one
// of them across this call.
void close_tray(CoreState& s, std::uint64_t key) { remove(s, key); }

void show_tray_menus(CoreState& s) {
    for (auto& [key, tray] : s.trays) {
        // Compares the copy last handed to show with one made now, so only icons whose menu has
        // changed go to the host again.
        if (tray.shown.menu == menu_shown(s, tray)) continue;
        // The desktop that took the icon takes its menu; a failure leaves the one it shows.
        (void)show(s, key);
    }
}

// Leaves s.resources alone: a TrayRef still in it fails the test in tray_of, since its key is no
// longer in s.trays.
void forget_trays(CoreState& s) {
    for (const auto& [key, tray] : s.trays) s.host.remove_tray_icon(key);
    s.trays.clear();
}

std::span<const CoreCommand> tray_commands() { return kTray; }

}  // namespace quorvel::shell
