// The menu as desktop trays read it: item ids, properties, and which entry an id picks.

#include <gtest/gtest.h>

#include <set>

#include "shell/dbus_menu_layout.hpp"

namespace quorvel::shell {
namespace {

// Builds small menu trees, gives them to DbusMenuLayout and checks the items a tray would receive.
// Each entry has a key chosen by the test, while the layout assigns its own item ids; entry_of
// leads from an id back to the key. set() replaces the whole menu, and the second test calls it
// repeatedly to see which ids survive.
MenuEntry entry(std::uint64_t key, MenuKind kind, std::string text, std::vector<MenuEntry> items = {}) {
    MenuEntry made;
    made.key = key;
    made.kind = kind;
    made.text = std::move(text);
    made.items = std::move(items);
    return made;
}

// Stop | Mute (checked) | separator | More > Quit (disabled, Ctrl+Shift+Q)
MenuEntry sample() {
    auto mute = entry(11, MenuKind::check, "Mute");
    mute.checked = true;
    auto quit = entry(14, MenuKind::item, "Quit");
    quit.enabled = false;
    quit.accelerator = Accelerator{true, true, false, false, "q"};
    return entry(1, MenuKind::menu, "",
                 {entry(10, MenuKind::item, "Stop_now"), mute, entry(12, MenuKind::predefined, "Separator"),
                  entry(13, MenuKind::submenu, "More", {quit})});
}

// Gives an empty string when the property is absent, so the two cases look alike to a caller. A
// property that holds another type makes std::get throw, so use this for text properties only.
std::string text_of(const DbusMenuItem& item, const std::string& name) {
    auto found = item.properties.find(name);
    return found == item.properties.end() ? "" : std::get<std::string>(found->second);
}

TEST(DbusMenuLayout, ItemsCarryWhatATrayDraws) {
    DbusMenuLayout layout;
    ASSERT_NE(layout.find(0), nullptr) << "an empty menu has its root from the start";
    EXPECT_TRUE(layout.root().children.empty());
    layout.set(sample());
    const auto& root = layout.root();
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(text_of(root, "children-display"), "submenu");
    // Asserted because the lines below index the children directly.
    ASSERT_EQ(root.children.size(), 4u);

    const auto& stop = root.children[0];
    EXPECT_EQ(text_of(stop, "label"), "Stop__now") << "an underscore is text, not a mnemonic";
    EXPECT_EQ(text_of(stop, "type"), "standard");
    EXPECT_EQ(std::get<bool>(stop.properties.at("enabled")), true);
    EXPECT_FALSE(stop.properties.contains("toggle-type"));

    const auto& mute = root.children[1];
    EXPECT_EQ(text_of(mute, "toggle-type"), "checkmark");
    // The state is a 32-bit integer, not a bool, and 1 stands for checked.
    EXPECT_EQ(std::get<std::int32_t>(mute.properties.at("toggle-state")), 1);

    const auto& separator = root.children[2];
    // Compares the whole map, so a separator must not carry its text "Separator" as a label, or an
    // enabled flag.
    EXPECT_EQ(separator.properties, (std::map<std::string, MenuPropertyValue>{{"type", std::string("separator")}}));

    const auto& more = root.children[3];
    EXPECT_EQ(text_of(more, "children-display"), "submenu");
    ASSERT_EQ(more.children.size(), 1u);
    const auto& quit = more.children[0];
    EXPECT_EQ(std::get<bool>(quit.properties.at("enabled")), false);
    // A list of key combinations, each a list of key names with the modifiers first. One
    // accelerator gives one inner list.
    EXPECT_EQ(std::get<std::vector<std::vector<std::string>>>(quit.properties.at("shortcut")),
              (std::vector<std::vector<std::string>>{{"Control", "Shift", "q"}}));

    std::set<std::int32_t> ids{root.id};
    for (const auto& item : {stop, mute, separator, more, quit}) ids.insert(item.id);
    // The root, four entries below it and Quit inside More make 1 + 4 + 1 = 6.
    EXPECT_EQ(ids.size(), 6u) << "every item has an id of its own";
}

TEST(DbusMenuLayout, IdsPickEntriesAndStayWhileTheMenuChanges) {
    DbusMenuLayout layout;
    layout.set(sample());
    auto first = layout.revision();
    // Ids are kept as plain numbers so that they can still be asked about after the menu is
    // replaced.
    auto stop = layout.root().children[0].id;
    auto more = layout.root().children[3].id;
    auto quit = layout.root().children[3].children[0].id;
    EXPECT_EQ(layout.entry_of(stop), 10u);
    EXPECT_EQ(layout.entry_of(quit), 14u);
    EXPECT_FALSE(layout.entry_of(0)) << "the root picks nothing";
    EXPECT_FALSE(layout.entry_of(more)) << "a submenu opens, it is not picked";
    EXPECT_FALSE(layout.entry_of(layout.root().children[2].id)) << "nor a separator";
    EXPECT_FALSE(layout.entry_of(-1));
    EXPECT_EQ(layout.find(quit)->id, quit);
    EXPECT_EQ(layout.find(12345), nullptr);

    auto changed = sample();
    // Everything after Stop moves up one place, so More goes from index 3 to 2. Its id must follow
    // the key 13, not the position.
    changed.items.erase(changed.items.begin());  // Stop goes
    changed.items.push_back(entry(20, MenuKind::item, "New"));
    layout.set(changed);
    EXPECT_GT(layout.revision(), first);
    EXPECT_EQ(layout.root().children[2].id, more) << "the same entry keeps its id";
    EXPECT_EQ(layout.find(stop), nullptr) << "a removed entry's id is gone";
    EXPECT_FALSE(layout.entry_of(stop));
    // New now sits at index 3, where More was before, so an id derived from position would be
    // caught here.
    auto added = layout.root().children[3].id;
    EXPECT_NE(added, stop) << "a new entry never takes an old id, which a tray may still send";
    EXPECT_EQ(layout.entry_of(added), 20u);

    // Clearing the menu removes the entries and their ids, but the root stays and can still be
    // read.
    layout.set(std::nullopt);
    EXPECT_TRUE(layout.root().children.empty());
    EXPECT_FALSE(layout.entry_of(added));
}

}  // namespace
}  // namespace quorvel::shell
