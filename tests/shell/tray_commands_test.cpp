// Tray icons the page makes: the commands against a fake desktop that has a tray or has none.

#include <gtest/gtest.h>

#include "fakes/case_name.hpp"
#include "fakes/core_command_harness.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;
using testing::CommandCase;

// Holds the fake host and the shell state the commands work on. Tests look at both sides:
// host.trays for what the desktop shows, state for what the shell still keeps.
class TrayCommandsTest : public ::testing::Test, protected testing::CoreCommandHarness {
protected:
    TrayCommandsTest() {
        // 300 pixels wide, so over the limit of 256 in one direction only; the height of 10 is
        // well within it.
        host.image_files["/icons/big.png"] = Image{300, 10, std::vector<std::uint8_t>(300 * 10 * 4)};
        host.image_files["/icons/small.png"] = Image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    }

    // Looks the tray up again on each call, so a check made after a command sees what the desktop
    // holds by then. It needs a tray to be there: use it only between making one and removing it.
    const TrayIcon& only_tray() {
        EXPECT_EQ(host.trays.size(), 1u);
        return host.trays.begin()->second;
    }
};

class TrayCommandCases : public TrayCommandsTest, public ::testing::WithParamInterface<CommandCase> {};

// Each case runs against one tray icon, rid 1, id "status".
TEST_P(TrayCommandCases, Answer) {
    // The first resource made gets rid 1, which is the rid the cases below pass for this tray.
    must("core:tray:new", {{"options", {{"id", "status"}}}});
    expect_answer(GetParam());
}

// One byte past the 256 that a tooltip or a title may have.
const std::string kLong(257, 'x');

// Rids are numbered across kinds, so the tray made by a case is number 2, and without an id of its
// own it is called tray-icon-2 after that number. Rid 1 is valid but belongs to a tray, so giving
// it as an icon is refused just like a number nobody holds, such as 7 or 9. A menu is given as a
// pair of rid and kind, and a kind that is no menu is refused as a bad argument before the rid
// matters.
INSTANTIATE_TEST_SUITE_P(
    Tray, TrayCommandCases,
    ::testing::Values(
        CommandCase{"NewWithoutOptions", "core:tray:new", json::object(), {2, "tray-icon-2"}, ""},
        CommandCase{"NewOptionsNotAnObject",
                    "core:tray:new",
                    {{"options", 3}},
                    nullptr,
                    "invalid args `options`: expected an object"},
        CommandCase{"NewTooltipTooLong",
                    "core:tray:new",
                    {{"options", {{"tooltip", kLong}}}},
                    nullptr,
                    "the tray tooltip is longer than 256 bytes"},
        CommandCase{"NewIconTooBig",
                    "core:tray:new",
                    {{"options", {{"icon", "/icons/big.png"}}}},
                    nullptr,
                    "a tray icon is at most 256 x 256 pixels"},
        CommandCase{"NewIconUnreadable",
                    "core:tray:new",
                    {{"options", {{"icon", "/nope.png"}}}},
                    nullptr,
                    "Failed to open file /nope.png"},
        CommandCase{"NewIconNotAnImage",
                    "core:tray:new",
                    {{"options", {{"icon", {{"x", 1}}}}}},
                    nullptr,
                    "invalid image: expected a resource id, a path or bytes"},
        CommandCase{
            "NewIconOfAnotherKind", "core:tray:new", {{"options", {{"icon", 1}}}}, nullptr, "resource id 1 is invalid"},
        CommandCase{"NewMenuNotAMenu",
                    "core:tray:new",
                    {{"options", {{"menu", {1, "Tray"}}}}},
                    nullptr,
                    "invalid args `menu`: expected [rid, kind] of a menu"},
        CommandCase{"NewMenuUnknown",
                    "core:tray:new",
                    {{"options", {{"menu", {7, "Menu"}}}}},
                    nullptr,
                    "resource id 7 is invalid"},
        CommandCase{"GetById", "core:tray:get_by_id", {{"id", "status"}}, 1, ""},
        CommandCase{"GetByUnknownId", "core:tray:get_by_id", {{"id", "nope"}}, nullptr, ""},
        CommandCase{"RemoveByUnknownId", "core:tray:remove_by_id", {{"id", "nope"}}, nullptr, ""},
        CommandCase{"SetTooltip", "core:tray:set_tooltip", {{"rid", 1}, {"tooltip", "Recording"}}, nullptr, ""},
        CommandCase{"SetTooltipNotText",
                    "core:tray:set_tooltip",
                    {{"rid", 1}, {"tooltip", 1}},
                    nullptr,
                    "invalid args `tooltip`: expected a string or null"},
        CommandCase{"SetTitleTooLong",
                    "core:tray:set_title",
                    {{"rid", 1}, {"title", kLong}},
                    nullptr,
                    "the tray title is longer than 256 bytes"},
        CommandCase{"SetVisibleNotABoolean",
                    "core:tray:set_visible",
                    {{"rid", 1}, {"visible", "no"}},
                    nullptr,
                    "invalid args `visible`: expected a boolean"},
        CommandCase{"SetOnAnImage",
                    "core:tray:set_visible",
                    {{"rid", 9}, {"visible", true}},
                    nullptr,
                    "resource id 9 is invalid"},
        CommandCase{
            "TempDirPathChangesNothing", "core:tray:set_temp_dir_path", {{"rid", 1}, {"path", "/tmp/x"}}, nullptr, ""},
        CommandCase{"IconAsTemplateChangesNothing",
                    "core:tray:set_icon_as_template",
                    {{"rid", 1}, {"asTemplate", true}},
                    nullptr,
                    ""},
        CommandCase{
            "MenuOnLeftClick", "core:tray:set_show_menu_on_left_click", {{"rid", 1}, {"onLeft", false}}, nullptr, ""}),
    testing::case_name);

TEST_F(TrayCommandsTest, IconsShowWhatThePageSetsAndLeaveWithTheirIds) {
    auto tray = must("core:tray:new", {{"options", {{"id", "status"}, {"tooltip", "Idle"}, {"title", "Quorvel"}}}});
    // A new tray answers with a pair: the rid that later commands use, and the id that get_by_id
    // and remove_by_id look for.
    EXPECT_EQ(tray, json({1, "status"}));
    EXPECT_EQ(only_tray().id, "status");
    EXPECT_EQ(only_tray().tooltip, "Idle");
    ASSERT_TRUE(only_tray().icon);
    EXPECT_EQ(only_tray().icon->width, 32) << "the app's icon when the page gives none";

    must("core:tray:set_tooltip", {{"rid", 1}, {"tooltip", "Recording"}});
    must("core:tray:set_icon", {{"rid", 1}, {"icon", "/icons/small.png"}});
    must("core:tray:set_visible", {{"rid", 1}, {"visible", false}});
    EXPECT_EQ(only_tray().tooltip, "Recording");
    EXPECT_EQ(only_tray().icon->width, 2);
    EXPECT_FALSE(only_tray().visible);
    // Null takes the icon away. It does not bring back the app's icon, which is used only when a
    // tray is made without one.
    must("core:tray:set_icon", {{"rid", 1}, {"icon", nullptr}});
    EXPECT_FALSE(only_tray().icon);

    // Closing goes through the general resource command, not a tray command, and must still take
    // the icon off the desktop and free the name "status".
    must("core:resources:close", {{"rid", 1}});
    EXPECT_TRUE(host.trays.empty()) << "closing its id takes it off the desktop";
    EXPECT_EQ(must("core:tray:get_by_id", {{"id", "status"}}), nullptr);

    must("core:tray:new", {{"options", {{"id", "again"}}}});
    must("core:tray:remove_by_id", {{"id", "again"}});
    EXPECT_TRUE(host.trays.empty());
    // Rid 2 stands for the second tray made in this test. Removing by id has to drop the resource
    // along with the icon, or the page could go on changing a tray that is gone.
    EXPECT_FALSE(run("core:tray:set_title", {{"rid", 2}, {"title", "x"}})) << "its id went with it";

    must("core:tray:new", json::object());
    // Works on the whole state without being given a rid or an id, so it also clears icons the
    // page never closed itself.
    forget_trays(state);
    EXPECT_TRUE(host.trays.empty()) << "the page's icons go with it";
}

TEST_F(TrayCommandsTest, ClicksReachThePageAndShowTheMenu) {
    // The item is written out inside the menu and takes no rid of its own: the menu is 1 and the
    // tray made next is 2, the rid used further down.
    auto menu =
        must("core:menu:new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "stop"}, {"text", "Stop"}}}}}}});
    must("core:tray:new", {{"options", {{"id", "status"}, {"menu", {menu[0], "Menu"}}, {"menuOnLeftClick", false}}}});
    // The page gives up its rid for the menu here, while the tray goes on using it. From now on
    // the tray is what keeps the menu alive.
    must("core:resources:close", {{"rid", menu[0]}});
    // Kept aside because the last step clicks with this key after the tray has left host.trays.
    auto key = host.trays.begin()->first;

    host.tray_clicked(key, TrayClick{"Left", {5, 6}});
    EXPECT_FALSE(host.popup) << "the menu is for the right button";
    // The false says that no popup can open for this click.
    host.tray_clicked(key, TrayClick{"Right", {1, 2}, false});
    EXPECT_FALSE(host.popup) << "no popup where none can open; the page still hears of the click";
    // Drops the event of that click, so that the list compared below holds just the left click,
    // the second right click and the pick.
    emitted.pop_back();
    host.tray_clicked(key, TrayClick{"Right", {7, 8}});
    ASSERT_TRUE(host.popup) << "the tray holds its menu after the page closed the id";
    EXPECT_FALSE(host.popup_at) << "at the pointer";
    // Picks are reported by the item's key, and the shell turns the key back into the page's own
    // id, "stop".
    host.activated(host.popup->items.at(0).key);
    EXPECT_EQ(emitted,
              (std::vector<std::pair<std::string, json>>{
                  {"quorvel://tray",
                   {{"button", "Left"}, {"id", "status"}, {"position", {{"x", 5}, {"y", 6}}}, {"type", "Click"}}},
                  {"quorvel://tray",
                   {{"button", "Right"}, {"id", "status"}, {"position", {{"x", 7}, {"y", 8}}}, {"type", "Click"}}},
                  {"quorvel://menu", "stop"}}));

    must("core:tray:set_menu", {{"rid", 2}, {"menu", nullptr}});
    // Clears the popup left from the earlier click; otherwise the check after the next click would
    // find the old one.
    host.popup.reset();
    host.tray_clicked(key, TrayClick{"Right", {0, 0}});
    EXPECT_FALSE(host.popup);
    // The page closed its rid long before, so taking the menu off the tray removed the last
    // holder.
    EXPECT_EQ(state.menus.find(1), nullptr) << "a menu nothing holds any more goes";
    must("core:tray:remove_by_id", {{"id", "status"}});
    host.tray_clicked(key, TrayClick{"Left", {0, 0}});
    // Four are the three compared above and the right click at 0, 0, which was still reported
    // though there was no menu to show.
    EXPECT_EQ(emitted.size(), 4u) << "a click that comes after the icon went reaches nobody";
}

// Trays that draw the menu themselves get it with the icon, follow its changes, and send picks
// that reach the page as the same pick as one in the popup.
TEST_F(TrayCommandsTest, TheDesktopDrawsTheMenuAndItsPicksReachThePage) {
    // Made as resources of their own, so that the items can be changed later by rid. The rids run
    // in order: item 1, mute 2, menu 3 and the tray 4.
    auto item = must("core:menu:new", {{"kind", "MenuItem"}, {"options", {{"id", "stop"}, {"text", "Stop"}}}});
    auto mute = must("core:menu:new", {{"kind", "Check"}, {"options", {{"id", "mute"}, {"text", "Mute"}}}});
    auto menu = must("core:menu:new",
                     {{"kind", "Menu"}, {"options", {{"items", {{item[0], "MenuItem"}, {mute[0], "Check"}}}}}});
    must("core:tray:new", json::object());
    EXPECT_FALSE(only_tray().menu) << "no menu until the page sets one";
    must("core:tray:set_menu", {{"rid", 4}, {"menu", {menu[0], "Menu"}}});
    ASSERT_TRUE(only_tray().menu);
    ASSERT_EQ(only_tray().menu->items.size(), 2u);
    EXPECT_EQ(only_tray().menu->items[0].text, "Stop");

    int updates = host.tray_updates;
    // The command names the item, not the menu or the tray. The change has to find its way from
    // the item through the menu holding it to the tray that shows it.
    must("core:menu:set_text", {{"rid", item[0]}, {"kind", "MenuItem"}, {"text", "Stop now"}});
    must("core:menu:set_enabled", {{"rid", item[0]}, {"kind", "MenuItem"}, {"enabled", false}});
    EXPECT_EQ(host.tray_updates, updates + 2) << "each change reaches the desktop";
    EXPECT_EQ(only_tray().menu->items[0].text, "Stop now");
    EXPECT_FALSE(only_tray().menu->items[0].enabled);
    must("core:tray:set_tooltip", {{"rid", 4}, {"tooltip", "Idle"}});
    // Counted anew after the tooltip, so that whatever that change sent is not charged to the next
    // command.
    updates = host.tray_updates;
    must("core:menu:set_text", {{"rid", item[0]}, {"kind", "MenuItem"}, {"text", "Stop now"}});
    EXPECT_EQ(host.tray_updates, updates) << "nothing changed, nothing sent";

    // The pick comes by the key the desktop was given with the menu, and the page hears the item's
    // id, with no tray event beside it.
    host.tray_picked(only_tray().menu->items[1].key);
    EXPECT_EQ(emitted, (std::vector<std::pair<std::string, json>>{{"quorvel://menu", "mute"}}));
    EXPECT_TRUE(only_tray().menu->items[1].checked) << "a check item flips, and the desktop shows it";
    // Item 0 was disabled above. A desktop may still send a pick for it, so the shell has to check
    // for itself; the count stays at the one event from "mute".
    host.tray_picked(only_tray().menu->items[0].key);
    EXPECT_EQ(emitted.size(), 1u) << "a disabled item is not picked";

    must("core:tray:set_menu", {{"rid", 4}, {"menu", nullptr}});
    EXPECT_FALSE(only_tray().menu);
}

TEST_F(TrayCommandsTest, ADesktopWithoutATrayIsTold) {
    host.tray_offered = false;
    auto made = run("core:tray:new", json::object());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "tray icons are not available on this desktop");
    // A refused tray must leave neither a resource nor a tray record behind, or it would hold a
    // rid and count against the limit with nothing on the desktop.
    EXPECT_TRUE(state.resources.empty()) << "nothing is kept of it";
    EXPECT_TRUE(state.trays.empty());

    host.tray_offered = true;
    must("core:tray:new", {{"options", {{"id", "status"}, {"tooltip", "Idle"}}}});
    host.tray_offered = false;  // the tray went away meanwhile
    auto changed = run("core:tray:set_tooltip", {{"rid", 1}, {"tooltip", "Recording"}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "tray icons are not available on this desktop");
    // The shell's record of what is shown keeps the old tooltip when the desktop refuses the new
    // one, so it still tells what was last accepted.
    EXPECT_EQ(state.trays.begin()->second.shown.tooltip, "Idle");
}

TEST_F(TrayCommandsTest, TrayIconsAreBounded) {
    // Made without ids, so each gets a generated one and no two clash. The sixteenth is still
    // accepted; the next is the first refused.
    for (int i = 0; i < 16; ++i) must("core:tray:new", json::object());
    auto past = run("core:tray:new", json::object());
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "too many tray icons (at most 16)");
}

}  // namespace
}  // namespace quorvel::shell
