// Menus the page builds: the commands against a fake window, the model's bounds, and the
// accelerators the page may give.

#include <gtest/gtest.h>

#include "fakes/case_name.hpp"
#include "fakes/core_command_harness.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;
using testing::CommandCase;

// Runs menu commands against a fake window, mostly the way a page would send them, and checks the
// answers, the errors and what the window then shows. The fixture builds one small menu tree in
// its constructor, so each test starts from the same resource ids and can name them as plain
// numbers. From there a command changes the model in the harness state, the fake host receives the
// bar or popup, and calling the host's activation callback stands for the user picking an item.
// Table cases cover single commands, the longer tests cover sequences, lifetimes and limits, and
// the accelerator parser is tested directly at the end.
class MenuCommandsTest : public ::testing::Test, protected testing::CoreCommandHarness {
protected:
    // rid 1..5: "open" (Ctrl+O), check "mute", a separator, submenu "more" holding "about"
    // (which has no rid until the page asks for it), and the menu "main-menu" holding all four.
    MenuCommandsTest() {
        // The order of these calls is a contract: ids are handed out one after another, and the
        // literal rids in the table and the tests below depend on it. A new call in between shifts
        // the later numbers.
        must("core:menu:new",
             {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}}}});
        must("core:menu:new", {{"kind", "Check"}, {"options", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}}}});
        must("core:menu:new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}});
        // An item written out in place, as "about" is here, takes no rid, so the menu built next
        // still gets 5.
        must("core:menu:new",
             {{"kind", "Submenu"},
              {"options", {{"id", "more"}, {"text", "More"}, {"items", {{{"id", "about"}, {"text", "About"}}}}}}});
        // Here the items are [rid, kind] pairs, which attach nodes that already exist instead of
        // building new ones. From now on rids 1 to 4 sit in a menu, so appending one of them
        // elsewhere is refused until it is removed.
        must("core:menu:new",
             {{"kind", "Menu"},
              {"options",
               {{"id", "main-menu"}, {"items", {{1, "MenuItem"}, {2, "Check"}, {3, "Predefined"}, {4, "Submenu"}}}}}});
    }

    // Reads the node's key, which stays the same while its rids come and go. The rid must still be
    // open, because at() throws for one that is missing, so tests that close a rid fetch the key
    // first.
    std::uint64_t key_of(std::uint64_t rid) { return std::get<MenuRef>(state.resources.at(rid)).key; }
    // Lists one level only: a submenu shows up by its own text, and its children need a second
    // call on that entry.
    std::vector<std::string> texts(const MenuEntry& menu) {
        std::vector<std::string> out;
        for (const auto& item : menu.items) out.push_back(item.text);
        return out;
    }
};

// Each case runs on a freshly built fixture, so commands of one case cannot disturb another and
// the next free rid is 6 each time.
class MenuCommandCases : public MenuCommandsTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(MenuCommandCases, Answer) { expect_answer(GetParam()); }

// One byte over the 256 that the error message allows, the shortest text that must be refused.
const std::string kLong(257, 'x');

// A new node gets rid 6, but its made-up id ends in 7: the fixture built six nodes, counting
// "about", and only five have rids. Menu 5 holds four items, so position 4 is the first past the
// end; removing there answers null, while inserting too far is an error. Lookup gives "about" the
// new rid 6, but "mute" keeps its 2. Appending submenu 4 to itself is answered with "already in a
// menu" because it sits in menu 5, so the check for cycles needs its own test further down.
INSTANTIATE_TEST_SUITE_P(
    Menu, MenuCommandCases,
    ::testing::Values(
        CommandCase{
            "NewAnswersRidAndId", "core:menu:new", {{"kind", "MenuItem"}, {"options", {{"id", "x"}}}}, {6, "x"}, ""},
        CommandCase{"NewWithoutIdGetsOne", "core:menu:new", {{"kind", "Menu"}}, {6, "menu-item-7"}, ""},
        CommandCase{"NewUnknownKind",
                    "core:menu:new",
                    {{"kind", "Button"}},
                    nullptr,
                    "invalid args `kind`: expected a menu kind"},
        CommandCase{"NewOtherPredefined",
                    "core:menu:new",
                    {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}},
                    nullptr,
                    "the predefined menu item Quit is not available in this shell"},
        CommandCase{"NewTextTooLong",
                    "core:menu:new",
                    {{"kind", "MenuItem"}, {"options", {{"text", kLong}}}},
                    nullptr,
                    "the menu text is longer than 256 bytes"},
        CommandCase{"NewBadAccelerator",
                    "core:menu:new",
                    {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Hyper+Q"}}}},
                    nullptr,
                    "invalid accelerator: Ctrl+Hyper+Q"},
        CommandCase{"NewEnabledNotABoolean",
                    "core:menu:new",
                    {{"kind", "MenuItem"}, {"options", {{"enabled", 1}}}},
                    nullptr,
                    "invalid args `enabled`: expected a boolean"},
        CommandCase{"Text", "core:menu:text", {{"rid", 1}, {"kind", "MenuItem"}}, "Open", ""},
        CommandCase{"TextOfSeparator", "core:menu:text", {{"rid", 3}, {"kind", "Predefined"}}, "Separator", ""},
        CommandCase{"TextOfMenu", "core:menu:text", {{"rid", 5}, {"kind", "Menu"}}, nullptr, "a Menu has no text"},
        CommandCase{
            "WrongKind", "core:menu:text", {{"rid", 1}, {"kind", "Check"}}, nullptr, "resource id 1 is invalid"},
        CommandCase{
            "UnknownRid", "core:menu:text", {{"rid", 99}, {"kind", "MenuItem"}}, nullptr, "resource id 99 is invalid"},
        CommandCase{"SetTextTooLong",
                    "core:menu:set_text",
                    {{"rid", 1}, {"kind", "MenuItem"}, {"text", kLong}},
                    nullptr,
                    "the menu text is longer than 256 bytes"},
        CommandCase{"IsChecked", "core:menu:is_checked", {{"rid", 2}}, true, ""},
        CommandCase{"IsCheckedOfPlainItem", "core:menu:is_checked", {{"rid", 1}}, nullptr, "resource id 1 is invalid"},
        CommandCase{"IsEnabled", "core:menu:is_enabled", {{"rid", 4}, {"kind", "Submenu"}}, true, ""},
        CommandCase{"IsEnabledOfSeparator",
                    "core:menu:is_enabled",
                    {{"rid", 3}, {"kind", "Predefined"}},
                    nullptr,
                    "a Predefined has no enabled state"},
        CommandCase{"AcceleratorOfSubmenu",
                    "core:menu:set_accelerator",
                    {{"rid", 4}, {"kind", "Submenu"}, {"accelerator", "Ctrl+M"}},
                    nullptr,
                    "a Submenu has no accelerator"},
        CommandCase{"AcceleratorRemoved",
                    "core:menu:set_accelerator",
                    {{"rid", 1}, {"kind", "MenuItem"}, {"accelerator", nullptr}},
                    nullptr,
                    ""},
        CommandCase{"AcceleratorNotText",
                    "core:menu:set_accelerator",
                    {{"rid", 1}, {"kind", "MenuItem"}, {"accelerator", 5}},
                    nullptr,
                    "invalid args `accelerator`: expected a string or null"},
        CommandCase{
            "Items", "core:menu:items", {{"rid", 4}, {"kind", "Submenu"}}, json::array({{6, "about", "MenuItem"}}), ""},
        CommandCase{
            "ItemsOfItem", "core:menu:items", {{"rid", 1}, {"kind", "MenuItem"}}, nullptr, "a MenuItem has no items"},
        CommandCase{"GetFindsNested",
                    "core:menu:get",
                    {{"rid", 5}, {"kind", "Menu"}, {"id", "about"}},
                    {6, "about", "MenuItem"},
                    ""},
        CommandCase{"GetFindsTheRidItHas",
                    "core:menu:get",
                    {{"rid", 5}, {"kind", "Menu"}, {"id", "mute"}},
                    {2, "mute", "Check"},
                    ""},
        CommandCase{"GetMissing", "core:menu:get", {{"rid", 5}, {"kind", "Menu"}, {"id", "nope"}}, nullptr, ""},
        CommandCase{"RemoveAt",
                    "core:menu:remove_at",
                    {{"rid", 5}, {"kind", "Menu"}, {"position", 0}},
                    {1, "open", "MenuItem"},
                    ""},
        CommandCase{
            "RemoveAtPastTheEnd", "core:menu:remove_at", {{"rid", 5}, {"kind", "Menu"}, {"position", 4}}, nullptr, ""},
        CommandCase{"RemoveNotThere",
                    "core:menu:remove",
                    {{"rid", 4}, {"kind", "Submenu"}, {"item", {1, "MenuItem"}}},
                    nullptr,
                    "the item is not in this menu"},
        CommandCase{"AppendAMenu",
                    "core:menu:append",
                    {{"rid", 4}, {"kind", "Submenu"}, {"items", {{5, "Menu"}}}},
                    nullptr,
                    "a menu cannot be an item; use a submenu"},
        CommandCase{"AppendAnItemInAnotherMenu",
                    "core:menu:append",
                    {{"rid", 4}, {"kind", "Submenu"}, {"items", {{1, "MenuItem"}}}},
                    nullptr,
                    "the item is already in a menu; remove it there first"},
        CommandCase{"AppendASubmenuIntoItself",
                    "core:menu:append",
                    {{"rid", 4}, {"kind", "Submenu"}, {"items", {{4, "Submenu"}}}},
                    nullptr,
                    "the item is already in a menu; remove it there first"},
        CommandCase{"AppendIntoAnItem",
                    "core:menu:append",
                    {{"rid", 1}, {"kind", "MenuItem"}, {"items", json::array()}},
                    nullptr,
                    "a MenuItem has no items"},
        CommandCase{"AppendNotAnItem",
                    "core:menu:append",
                    {{"rid", 5}, {"kind", "Menu"}, {"items", {{1}}}},
                    nullptr,
                    "invalid menu item: expected [rid, kind]"},
        CommandCase{"AppendWithIcon",
                    "core:menu:append",
                    {{"rid", 5}, {"kind", "Menu"}, {"items", {{{"text", "i"}, {"icon", 1}}}}},
                    nullptr,
                    "menu items with icons are not available in this shell"},
        CommandCase{"AppendNoItems",
                    "core:menu:append",
                    {{"rid", 5}, {"kind", "Menu"}},
                    nullptr,
                    "invalid args `items`: expected an array of menu items"},
        CommandCase{"InsertPastTheEnd",
                    "core:menu:insert",
                    {{"rid", 5}, {"kind", "Menu"}, {"items", {{{"text", "late"}}}}, {"position", 9}},
                    nullptr,
                    "position 9 is past the end"},
        CommandCase{"InsertNegative",
                    "core:menu:insert",
                    {{"rid", 5}, {"kind", "Menu"}, {"items", json::array()}, {"position", -1}},
                    nullptr,
                    "invalid args `position`: expected a position"},
        CommandCase{"PopupInAnotherWindow",
                    "core:menu:popup",
                    {{"rid", 5}, {"kind", "Menu"}, {"window", "other"}},
                    nullptr,
                    "no window by that label"},
        CommandCase{"PopupBadPosition",
                    "core:menu:popup",
                    {{"rid", 5}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", "1"}, {"y", 2}}}}}},
                    nullptr,
                    "invalid args `at`: expected a position"},
        CommandCase{"PopupHugePosition",
                    "core:menu:popup",
                    {{"rid", 5}, {"kind", "Menu"}, {"at", {{"x", 1e300}, {"y", 2}}}},
                    nullptr,
                    "invalid args `at`: expected a position"},
        CommandCase{"MacOsOnlyDoesNothing", "core:menu:set_as_help_menu_for_nsapp", {{"rid", 5}}, nullptr, ""},
        CommandCase{"NoDefaultMenu", "core:menu:create_default", json::object(), nullptr,
                    "the default menu is not available in this shell"},
        CommandCase{"NoIcons",
                    "core:menu:set_icon",
                    {{"rid", 1}, {"kind", "MenuItem"}, {"icon", 1}},
                    nullptr,
                    "menu items with icons are not available in this shell"},
        CommandCase{
            "WindowMenuMustBeAMenu", "core:menu:set_as_window_menu", {{"rid", 4}}, nullptr, "resource id 4 is invalid"},
        CommandCase{"WindowMenuOfAnotherWindow",
                    "core:menu:set_as_window_menu",
                    {{"rid", 5}, {"window", "x"}},
                    nullptr,
                    "no window by that label"}),
    testing::case_name);

// Sets the window menu once, then edits nodes by rid and expects the bar to follow without being
// set again.
TEST_F(MenuCommandsTest, TheWindowShowsItsMenuAndFollowsChanges) {
    EXPECT_FALSE(host.menu_bar) << "no bar until the page sets one";
    // The command answers with the menu it replaces, so the first call answers null.
    EXPECT_EQ(must("core:menu:set_as_window_menu", {{"rid", 5}}), nullptr) << "no menu before";
    // Has to stop the test on failure, since the next lines dereference the bar.
    ASSERT_TRUE(host.menu_bar);
    EXPECT_EQ(texts(*host.menu_bar), (std::vector<std::string>{"Open", "Mute", "Separator", "More"}));
    // CmdOrCtrl sets the same first flag as plain Ctrl, and the letter O comes out in lower case.
    EXPECT_EQ(host.menu_bar->items[0].accelerator, (Accelerator{true, false, false, false, "o"}));
    EXPECT_TRUE(host.menu_bar->items[1].checked);
    EXPECT_EQ(texts(host.menu_bar->items[3]), std::vector<std::string>{"About"});

    must("core:menu:set_text", {{"rid", 1}, {"kind", "MenuItem"}, {"text", "Open…"}});
    must("core:menu:set_enabled", {{"rid", 4}, {"kind", "Submenu"}, {"enabled", false}});
    // Inserting at 0 moves the others up by one, so "More" goes from index 3 to 4, which is where
    // its disabled state is checked below.
    must("core:menu:insert",
         {{"rid", 5}, {"kind", "Menu"}, {"items", {{{"id", "new"}, {"text", "New"}}}}, {"position", 0}});
    EXPECT_EQ(texts(*host.menu_bar), (std::vector<std::string>{"New", "Open…", "Mute", "Separator", "More"}));
    EXPECT_FALSE(host.menu_bar->items[4].enabled);

    // The answer is a [rid, id] pair, so other[0] is the rid to use in later commands.
    auto other = must("core:menu:new", {{"kind", "Menu"}, {"options", {{"id", "app"}, {"items", {{{"text", "A"}}}}}}});
    // Null here means there was no app menu before; the window menu set earlier does not count as
    // one.
    EXPECT_EQ(must("core:menu:set_as_app_menu", {{"rid", other[0]}}), nullptr);
    EXPECT_EQ(texts(*host.menu_bar).front(), "New") << "the window's own menu wins over the app's";
    auto third = must("core:menu:new", {{"kind", "Menu"}, {"options", {{"id", "third"}}}});
    // "main" is accepted as this window's label, where the table's "x" is refused. The replaced
    // menu comes back under rid 5 because the page never closed that rid.
    EXPECT_EQ(must("core:menu:set_as_window_menu", {{"rid", third[0]}, {"window", "main"}}), json({5, "main-menu"}));
    // The third menu has no items, so an empty bar proves that it took the place of the old one.
    EXPECT_TRUE(host.menu_bar->items.empty());
}

TEST_F(MenuCommandsTest, PickedItemsReachThePageAndCheckItemsFlip) {
    must("core:menu:set_as_window_menu", {{"rid", 5}});
    // A copy, because the host's bar changes with the commands below. The keys in it go on naming
    // the same nodes.
    const auto bar = *host.menu_bar;
    ASSERT_TRUE(host.activated);
    host.activated(bar.items[0].key);
    // "mute" starts out checked, so one pick must both tell the page and turn it to unchecked.
    host.activated(bar.items[1].key);
    EXPECT_EQ(emitted,
              (std::vector<std::pair<std::string, json>>{{"quorvel://menu", "open"}, {"quorvel://menu", "mute"}}));
    EXPECT_EQ(must("core:menu:is_checked", {{"rid", 2}}), false);
    EXPECT_FALSE(host.menu_bar->items[1].checked) << "the bar shows the new state";

    // Cleared so that the check below sees only the four picks that follow, each of which must be
    // ignored.
    emitted.clear();
    host.activated(bar.items[2].key);  // separator
    host.activated(bar.items[3].key);  // submenu
    must("core:menu:set_enabled", {{"rid", 1}, {"kind", "MenuItem"}, {"enabled", false}});
    // The copied bar still has this item enabled. Staying silent shows that the pick is judged by
    // the model as it is now, not by what the window showed earlier.
    host.activated(bar.items[0].key);
    // A key that belongs to no node must be ignored as well, as the window may report something
    // the model does not know.
    host.activated(12345);
    EXPECT_TRUE(emitted.empty());

    host.state.scale_factor = 2.0;
    must("core:menu:popup", {{"rid", 4}, {"kind", "Submenu"}, {"at", {{"Physical", {{"x", 21.5}, {"y", 40}}}}}});
    ASSERT_TRUE(host.popup && host.popup_at);
    // 21.5 / 2 is 10.75, and the expected 10 shows that the fraction is cut off; rounding would
    // give 11.
    EXPECT_EQ(host.popup_at->x, 10) << "physical pixels over the scale factor";
    EXPECT_EQ(host.popup_at->y, 20);
    // "about" was never given a rid in this test, yet picking it works, because picks go by key
    // and the page is told the item's id.
    host.activated(host.popup->items[0].key);
    EXPECT_EQ(emitted, (std::vector<std::pair<std::string, json>>{{"quorvel://menu", "about"}}));
    // Comes after a popup with a position on purpose: the old position must not carry over to this
    // one.
    must("core:menu:popup", {{"rid", 5}, {"kind", "Menu"}});
    EXPECT_FALSE(host.popup_at) << "no position: at the pointer";
}

// A node lives while the page holds its id, shows it, or it sits in a menu that lives.
TEST_F(MenuCommandsTest, ClosedNodesLiveOnlyWhileSomethingHoldsThem) {
    // Both keys are read now because key_of needs rids that the test is about to close.
    auto open = key_of(1);
    auto menu = key_of(5);
    must("core:resources:close", {{"rid", 1}});
    EXPECT_TRUE(state.menus.find(open)) << "still in the menu";
    // Rids are not reused: 1 is closed, so the item gets 6, the next free one.
    EXPECT_EQ(must("core:menu:items", {{"rid", 5}, {"kind", "Menu"}})[0], json({6, "open", "MenuItem"}))
        << "a new id for an item the page had closed";
    must("core:resources:close", {{"rid", 6}});
    // Removing answers with the item and so gives it another rid, 7. That rid is then its only
    // holder, and closing it must free the node.
    must("core:menu:remove_at", {{"rid", 5}, {"kind", "Menu"}, {"position", 0}});
    must("core:resources:close", {{"rid", 7}});
    EXPECT_FALSE(state.menus.find(open)) << "out of the menu and closed";

    must("core:menu:set_as_window_menu", {{"rid", 5}});
    // Rid 5 was the page's only hold on the menu, so from here being shown in the window is what
    // keeps it alive.
    must("core:resources:close", {{"rid", 5}});
    EXPECT_TRUE(state.menus.find(menu)) << "shown";
    must("core:resources:close", {{"rid", 2}});
    EXPECT_TRUE(state.menus.find(key_of(4))) << "held by its id";

    // This menu takes rid 8, which is why the replaced one comes back as 9 below.
    auto other = must("core:menu:new", {{"kind", "Menu"}});
    auto shown = must("core:menu:set_as_window_menu", {{"rid", other[0]}});
    EXPECT_EQ(shown, json({9, "main-menu"})) << "the menu shown before comes back with a new id";
    // The old menu is no longer shown, and this closes its last rid, so nothing holds it any more.
    must("core:resources:close", {{"rid", 9}});
    EXPECT_FALSE(state.menus.find(menu));
    EXPECT_TRUE(state.menus.find(key_of(4))) << "the submenu's own id still holds it";
    // The submenu outlives its parent with its contents: "about" is still inside.
    EXPECT_EQ(must("core:menu:items", {{"rid", 4}, {"kind", "Submenu"}}).size(), 1u);

    // The menu now shown is also still held by rid 8, so the bar must go even though the page
    // never closed that rid.
    forget_menus(state);
    EXPECT_FALSE(host.menu_bar) << "the bar goes with the page that built it";
}

// Checks each limit from both sides where it can: the largest input that fits and the first that
// does not. The limits are 8 levels, 128 items in a menu and 1024 nodes in total.
TEST_F(MenuCommandsTest, PageInputIsBounded) {
    // Depth: a chain of submenus below the menu, one level each.
    auto top = must("core:menu:new", {{"kind", "Menu"}});
    // A [rid, kind] pair. The first element is a number, so the JSON library makes an array of the
    // braces and not an object.
    json parent = {top[0], "Menu"};
    std::string error;
    std::vector<json> chain;  // chain[i] sits i + 1 levels below the menu
    int levels = 0;
    // The 20 only stops the loop if the bound is missing, and the count below then fails. With the
    // bound, rounds 0 to 7 succeed and the ninth submenu is refused, which leaves levels at 8 and
    // eight entries in chain.
    for (; levels < 20; ++levels) {
        auto sub = must("core:menu:new", {{"kind", "Submenu"}, {"options", {{"text", "s"}}}});
        auto put = run("core:menu:append", {{"rid", parent[0]}, {"kind", parent[1]}, {"items", {{sub[0], "Submenu"}}}});
        if (!put) {
            error = put.error();
            break;
        }
        // The next submenu goes inside this one, so each round adds one level below the top menu.
        parent = {sub[0], "Submenu"};
        chain.push_back(sub[0]);
    }
    EXPECT_EQ(levels, 8);
    EXPECT_EQ(error, "menus nest at most 8 levels deep");

    // A submenu that already holds three levels fits only where they stay within the bound.
    auto deep = must("core:menu:new",
                     {{"kind", "Submenu"}, {"options", {{"items", {{{"items", {{{"items", {{{"text", "x"}}}}}}}}}}}}});
    // chain[4] is at level 5, so the new submenu would be at 6 and its contents at 7, 8 and 9, one
    // too deep. The whole subtree counts, not just its top.
    auto too_deep =
        run("core:menu:append", {{"rid", chain[4]}, {"kind", "Submenu"}, {"items", {{deep[0], "Submenu"}}}});
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "menus nest at most 8 levels deep");
    // Under chain[3] the same subtree ends at level 8 and fits. It also shows that the refused
    // append left the submenu unattached, or this would fail as already being in a menu.
    EXPECT_TRUE(run("core:menu:append", {{"rid", chain[3]}, {"kind", "Submenu"}, {"items", {{deep[0], "Submenu"}}}}));

    // A cycle through a submenu held elsewhere.
    auto a = must("core:menu:new", {{"kind", "Submenu"}});
    auto b = must("core:menu:new", {{"kind", "Submenu"}});
    must("core:menu:append", {{"rid", a[0]}, {"kind", "Submenu"}, {"items", {{b[0], "Submenu"}}}});
    // The outer submenu sits in no menu itself, so the "already in a menu" rule does not apply and
    // the cycle check has to catch this.
    auto cycle = run("core:menu:append", {{"rid", b[0]}, {"kind", "Submenu"}, {"items", {{a[0], "Submenu"}}}});
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error(), "a menu cannot contain itself");

    // Items per menu, counted over calls as well as within one.
    json many = json::array();
    // One more than the 128 that a menu may hold.
    for (int i = 0; i < 129; ++i) many.push_back({{"text", "i"}});
    auto too_many = run("core:menu:new", {{"kind", "Menu"}, {"options", {{"items", many}}}});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), "a menu holds at most 128 items");
    // Leaves exactly 128, which must be accepted; the append after it then goes over by one in a
    // separate call.
    many.erase(many.begin());
    auto full = must("core:menu:new", {{"kind", "Menu"}, {"options", {{"items", many}}}});
    auto one_more = run("core:menu:append", {{"rid", full[0]}, {"kind", "Menu"}, {"items", {{{"text", "i"}}}}});
    ASSERT_FALSE(one_more);
    EXPECT_EQ(one_more.error(), "a menu holds at most 128 items");

    // Nodes in all; a failed build leaves nothing behind.
    std::string last;
    // Counts on from the nodes built above, so the limit comes before 1024 rounds. The 2000 is a
    // stop in case there is no limit, and the loop ends at the first error.
    for (int i = 0; i < 2000 && last.empty(); ++i) {
        auto item = run("core:menu:new", {{"kind", "MenuItem"}});
        if (!item) last = item.error();
    }
    EXPECT_EQ(last, "too many menu items (at most 1024)");
    // None of these menus is shown in the window, so closing the rids takes away what keeps their
    // nodes alive. next_resource is the rid to be given out next, so the walk stops before it.
    for (std::uint64_t rid = 1; rid < state.next_resource; ++rid) {
        if (state.resources.contains(rid)) must("core:resources:close", {{"rid", rid}});
    }
    EXPECT_TRUE(must("core:menu:new", {{"kind", "MenuItem"}}).is_array()) << "closing frees room";
}

// One accelerator text and the result expected for it; a missing result means that the text must
// be refused.
struct AcceleratorCase {
    const char* name;
    const char* text;
    std::optional<Accelerator> parsed;
    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes
    // of the struct.
    friend void PrintTo(const AcceleratorCase& c, std::ostream* out) { *out << c.name; }
};

class Accelerators : public ::testing::TestWithParam<AcceleratorCase> {};

TEST_P(Accelerators, Parse) {
    auto parsed = parse_accelerator(GetParam().text);
    // Success and failure must match the case before anything else is read. Stopping here keeps
    // the comparison below from dereferencing an expectation that is not there.
    ASSERT_EQ(parsed.ok(), GetParam().parsed.has_value()) << (parsed ? "" : parsed.error());
    if (parsed) {
        EXPECT_EQ(parsed.value(), *GetParam().parsed);
    } else {
        // The error quotes at most the first 64 bytes of the input, so long text from the page
        // cannot swell the message; the TooLong case runs past that.
        EXPECT_EQ(parsed.error(), "invalid accelerator: " + std::string(GetParam().text).substr(0, 64));
    }
}

// The four flags are Ctrl, Shift, Alt and Super, in that order. Modifiers match in any case, and
// letters come out in lower case. A plus sign is both separator and key: "Ctrl++" is Ctrl with the
// key "plus", while "Ctrl+" has no key and is refused. Exactly one key is needed, so "Ctrl+Shift"
// and "A+B" fail too. Some keys are renamed on the way, as PageDown becomes Page_Down, while F12
// stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Menu, Accelerators,
    ::testing::Values(
        AcceleratorCase{"CmdOrCtrl", "CmdOrCtrl+Shift+Q", Accelerator{true, true, false, false, "q"}},
        AcceleratorCase{"CaseOfModifiers", "ctrl+ALT+x", Accelerator{true, false, true, false, "x"}},
        AcceleratorCase{"Super", "Super+Space", Accelerator{false, false, false, true, "space"}},
        AcceleratorCase{"FunctionKeyAlone", "F12", Accelerator{false, false, false, false, "F12"}},
        AcceleratorCase{"Digit", "Alt+1", Accelerator{false, false, true, false, "1"}},
        AcceleratorCase{"PlusKey", "Ctrl++", Accelerator{true, false, false, false, "plus"}},
        AcceleratorCase{"NamedKey", "Shift+PageDown", Accelerator{false, true, false, false, "Page_Down"}},
        AcceleratorCase{"Empty", "", std::nullopt}, AcceleratorCase{"OnlyModifier", "Ctrl+", std::nullopt},
        AcceleratorCase{"ModifierAsKey", "Ctrl+Shift", std::nullopt}, AcceleratorCase{"TwoKeys", "A+B", std::nullopt},
        AcceleratorCase{"NoSuchFunctionKey", "F25", std::nullopt},
        AcceleratorCase{"UnknownKey", "Ctrl+Hyper", std::nullopt},
        AcceleratorCase{"KeysymInjection", "Ctrl+<Shift>q", std::nullopt},
        AcceleratorCase{"TooLong", "Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Ctrl+Q", std::nullopt}),
    testing::case_name);

}  // namespace
}  // namespace quorvel::shell
