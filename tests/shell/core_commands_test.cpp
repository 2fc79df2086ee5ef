// The shell's own commands, group by group, against a fake window.

#include <gtest/gtest.h>

#include "fakes/case_name.hpp"
#include "fakes/core_command_harness.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/path_text.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

using testing::case_name;
using testing::CommandCase;

// Checks the shell's core commands against a fake host, then its navigation rules and one path
// helper. Single commands are table rows: a row gives a command, its JSON arguments, the expected
// answer and the expected error, and one parameterised test hands it to expect_answer. The
// constructor fills the fake host first and many rows quote those values back, so the two must
// change together. Tests that need several commands in sequence share the fixture through TEST_F
// and call run() themselves; they have no parameter, so GetParam() must not be used in them. The
// navigation and path tests at the end call plain functions and need no harness.
class CoreCommandsTest : public ::testing::TestWithParam<CommandCase>, protected testing::CoreCommandHarness {
protected:
    CoreCommandsTest() {
        host.state.title = "Quorvel";
        // Inner and outer values differ, so a command that reads the wrong pair fails its row. The
        // frame adds 37 above the content: 937 - 900 in height, and 57 - 20 in y.
        host.state.inner_size = {1400, 900};
        host.state.outer_size = {1400, 937};
        host.state.inner_position = {10, 57};
        host.state.outer_position = {10, 20};
        host.state.scale_factor = 2.0;
        host.state.theme = "dark";
        // The maximized, minimized, fullscreen and always-on-top flags are not set here. The
        // Window rows expect them to read false, so those rows rely on the fake's defaults.
        host.state.focused = host.state.visible = host.state.decorated = host.state.resizable = true;
        host.state.maximizable = host.state.minimizable = host.state.closable = host.state.enabled = true;
        // Each screen lists its name, position, size, work area position, work area size and
        // scale. The second starts at x 1600, where the first ends, and the work area of the first
        // begins 30 down, which leaves 1000 - 30 = 970. The Window rows expect the first as
        // primary and the second as current, so mixing them up shows.
        host.screens = {{"DP-1", {0, 0}, {1600, 1000}, {0, 30}, {1600, 970}, 1.0},
                        {"HDMI-1", {1600, 0}, {1920, 1080}, {1600, 0}, {1920, 1080}, 2.0}};
        // The app's own folders are expected to build on these: app-config is the config folder
        // plus the app identifier, and app-log is the state folder plus the same identifier. There
        // is no video entry, and ResolveDirectoryTheDesktopLacks depends on its absence.
        host.folders = {
            {"home", "/home/u"},         {"config", "/home/u/.config"},     {"data", "/home/u/.local/share"},
            {"cache", "/home/u/.cache"}, {"state", "/home/u/.local/state"}, {"download", "/home/u/Downloads"}};
        // Width 2, height 1 and four bytes per pixel, so 2 x 1 x 4 = 8 bytes. They all differ, so
        // a swapped or lost byte shows when the pixels are read back.
        host.image_files["/pics/two.png"] = Image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    }
};

// GoogleTest builds a new fixture for each row, so nothing a command stores reaches the next one.
// That is why New, FromBytes and FromPath can all expect resource id 1.
TEST_P(CoreCommandsTest, Answers) { expect_answer(GetParam()); }

// An object without keys, not null. A command that needs an argument then reports the missing key,
// as BasenameNoPath expects for `path`.
const json kNone = json::object();

// Unneeded arguments do not make a command fail, but a missing handler or id does, and the message
// names the argument. The script-like event name holds a quote, brackets and a semicolon; its
// handler is valid, so only the name can cause the refusal. Removing a listener that was never
// registered succeeds with a null answer, unlike closing an unknown resource in the Image group.
INSTANTIATE_TEST_SUITE_P(
    App, CoreCommandsTest,
    ::testing::Values(
        CommandCase{"Name", "core:app:name", kNone, "Quorvel", ""},
        CommandCase{"Version", "core:app:version", kNone, "0.3.1", ""},
        CommandCase{"Identifier", "core:app:identifier", kNone, "dev.brannoc.quorvel", ""},
        CommandCase{"BundleType", "core:app:bundle_type", kNone, nullptr, ""},
        CommandCase{"ShellVersion", "core:app:shell_version", kNone, "0.3.1", ""},
        CommandCase{"ArgumentsIgnored", "core:app:name", {{"x", 1}}, "Quorvel", ""},
        CommandCase{
            "RegisterListener", "core:app:register_listener", {{"event", "back-button"}, {"handler", 3}}, nullptr, ""},
        CommandCase{"RegisterListenerWithoutHandler",
                    "core:app:register_listener",
                    {{"event", "back-button"}},
                    nullptr,
                    "invalid args `handler`: expected a resource id"},
        CommandCase{"RegisterListenerScriptInName",
                    "core:app:register_listener",
                    {{"event", "a\");x(\""}, {"handler", 3}},
                    nullptr,
                    "only alphanumeric, '-', '/', ':', '_' permitted for event names"},
        CommandCase{
            "RemoveUnknownListener", "core:app:remove_listener", {{"event", "back-button"}, {"id", 9}}, nullptr, ""},
        CommandCase{"RemoveListenerWithoutId",
                    "core:app:remove_listener",
                    {{"event", "back-button"}},
                    nullptr,
                    "invalid args `id`: expected a resource id"}),
    case_name);

// Braces are read by nlohmann::json's rules: a list of pairs that each start with a string becomes
// an object, so {{"x", 10}, {"y", 57}} is an object, while {"main"} is an array of one label. Key
// order does not matter when objects are compared. The cursor position is not set by the fixture's
// constructor, so 12 and 34 come from the harness. ToggleMaximize only has its null answer checked
// here; its effect on the window has a test of its own further down.
INSTANTIATE_TEST_SUITE_P(
    Window, CoreCommandsTest,
    ::testing::Values(
        CommandCase{"AllWindows", "core:window:get_all_windows", kNone, {"main"}, ""},
        CommandCase{"InnerSize", "core:window:inner_size", kNone, {{"height", 900}, {"width", 1400}}, ""},
        CommandCase{"OuterSize", "core:window:outer_size", kNone, {{"height", 937}, {"width", 1400}}, ""},
        CommandCase{"InnerPosition", "core:window:inner_position", kNone, {{"x", 10}, {"y", 57}}, ""},
        CommandCase{"OuterPosition", "core:window:outer_position", kNone, {{"x", 10}, {"y", 20}}, ""},
        CommandCase{"ScaleFactor", "core:window:scale_factor", kNone, 2.0, ""},
        CommandCase{"Title", "core:window:title", kNone, "Quorvel", ""},
        CommandCase{"Theme", "core:window:theme", kNone, "dark", ""},
        CommandCase{"IsMaximized", "core:window:is_maximized", kNone, false, ""},
        CommandCase{"IsMinimized", "core:window:is_minimized", kNone, false, ""},
        CommandCase{"IsFocused", "core:window:is_focused", kNone, true, ""},
        CommandCase{"IsVisible", "core:window:is_visible", kNone, true, ""},
        CommandCase{"IsDecorated", "core:window:is_decorated", kNone, true, ""},
        CommandCase{"IsResizable", "core:window:is_resizable", kNone, true, ""},
        CommandCase{"IsMaximizable", "core:window:is_maximizable", kNone, true, ""},
        CommandCase{"IsMinimizable", "core:window:is_minimizable", kNone, true, ""},
        CommandCase{"IsClosable", "core:window:is_closable", kNone, true, ""},
        CommandCase{"IsEnabled", "core:window:is_enabled", kNone, true, ""},
        CommandCase{"IsFullscreen", "core:window:is_fullscreen", kNone, false, ""},
        CommandCase{"IsAlwaysOnTop", "core:window:is_always_on_top", kNone, false, ""},
        CommandCase{"CursorPosition", "core:window:cursor_position", kNone, {{"x", 12}, {"y", 34}}, ""},
        CommandCase{"PrimaryMonitor",
                    "core:window:primary_monitor",
                    kNone,
                    {{"name", "DP-1"},
                     {"position", {{"x", 0}, {"y", 0}}},
                     {"scaleFactor", 1.0},
                     {"size", {{"height", 1000}, {"width", 1600}}},
                     {"workArea", {{"position", {{"x", 0}, {"y", 30}}}, {"size", {{"height", 970}, {"width", 1600}}}}}},
                    ""},
        CommandCase{
            "CurrentMonitor",
            "core:window:current_monitor",
            kNone,
            {{"name", "HDMI-1"},
             {"position", {{"x", 1600}, {"y", 0}}},
             {"scaleFactor", 2.0},
             {"size", {{"height", 1080}, {"width", 1920}}},
             {"workArea", {{"position", {{"x", 1600}, {"y", 0}}}, {"size", {{"height", 1080}, {"width", 1920}}}}}},
            ""},
        CommandCase{"ToggleMaximize", "core:window:toggle_maximize", kNone, nullptr, ""}),
    case_name);

// The webview is expected to fill the window's content: its size is the inner 1400 x 900, not the
// outer height of 937, and its position is 0, 0 rather than the window's place on the screen. The
// devtools row expects a refusal, so it holds only while the harness runs the command as a build
// that is not a development one.
INSTANTIATE_TEST_SUITE_P(
    Webview, CoreCommandsTest,
    ::testing::Values(CommandCase{"AllWebviews", "core:webview:get_all_webviews", kNone,
                                  json::array({{{"label", "main"}, {"windowLabel", "main"}}}), ""},
                      CommandCase{"Position", "core:webview:webview_position", kNone, {{"x", 0}, {"y", 0}}, ""},
                      CommandCase{"Size", "core:webview:webview_size", kNone, {{"height", 900}, {"width", 1400}}, ""},
                      CommandCase{"DevtoolsOnlyInDevelopmentBuilds", "core:webview:internal_toggle_devtools", kNone,
                                  nullptr, "developer tools are only in development builds"}),
    case_name);

// Paths are worked out part by part. Join turns "/a", "b/", "../c", "d.txt" into /a/b/../c/d.txt,
// and ".." removes b, giving /a/c/d.txt. At the root ".." is dropped, but a relative path keeps
// its leading one. Resolve starts from /work/dir, and an absolute part discards what came before
// it. Resolve_directory is stricter: a/../../etc/passwd goes one level down and two up, so it
// leaves the base and is refused, as is an absolute path. A leading dot, as in .bashrc, does not
// start an extension. JoinNothing uses json::array() because empty braces would not make an array.
INSTANTIATE_TEST_SUITE_P(
    Path, CoreCommandsTest,
    ::testing::Values(
        CommandCase{"Basename", "core:path:basename", {{"path", "/a/b/report.txt"}}, "report.txt", ""},
        CommandCase{"BasenameTrailingSlash", "core:path:basename", {{"path", "/a/b/"}}, "b", ""},
        CommandCase{"BasenameWithoutExt", "core:path:basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b", ""},
        CommandCase{"BasenameOfRoot", "core:path:basename", {{"path", "/"}}, nullptr, "Couldn't get the basename"},
        CommandCase{"BasenameNoPath", "core:path:basename", kNone, nullptr, "invalid args `path`: expected a string"},
        CommandCase{"Dirname", "core:path:dirname", {{"path", "/a/b/c.txt"}}, "/a/b", ""},
        CommandCase{"DirnameOfTopLevel", "core:path:dirname", {{"path", "/a"}}, "/", ""},
        CommandCase{"DirnameRelative", "core:path:dirname", {{"path", "a"}}, "", ""},
        CommandCase{
            "DirnameOfRoot", "core:path:dirname", {{"path", "/"}}, nullptr, "Couldn't get the parent directory"},
        CommandCase{"Extname", "core:path:extname", {{"path", "/a/archive.tar.gz"}}, "gz", ""},
        CommandCase{"ExtnameDotFile",
                    "core:path:extname",
                    {{"path", "/a/.bashrc"}},
                    nullptr,
                    "Couldn't get the extension of the file"},
        CommandCase{
            "ExtnameNone", "core:path:extname", {{"path", "/a/b"}}, nullptr, "Couldn't get the extension of the file"},
        CommandCase{"IsAbsolute", "core:path:is_absolute", {{"path", "/a"}}, true, ""},
        CommandCase{"IsRelative", "core:path:is_absolute", {{"path", "a/b"}}, false, ""},
        CommandCase{
            "Normalize", "core:path:normalize", {{"path", "/foo/bar//baz/asdf/quux/.."}}, "/foo/bar/baz/asdf", ""},
        CommandCase{"NormalizeKeepsLeadingUp", "core:path:normalize", {{"path", "../a/./b/"}}, "../a/b", ""},
        CommandCase{"NormalizeEmpty", "core:path:normalize", {{"path", ""}}, ".", ""},
        CommandCase{"NormalizeAboveRoot", "core:path:normalize", {{"path", "/../x"}}, "/x", ""},
        CommandCase{"Join", "core:path:join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, "/a/c/d.txt", ""},
        CommandCase{"JoinNothing", "core:path:join", {{"paths", json::array()}}, ".", ""},
        CommandCase{"JoinNotStrings",
                    "core:path:join",
                    {{"paths", {"a", 1}}},
                    nullptr,
                    "invalid args `paths`: expected an array of strings"},
        CommandCase{"ResolveFromTheWorkingFolder", "core:path:resolve", {{"paths", {"x", "../y"}}}, "/work/dir/y", ""},
        CommandCase{"ResolveAbsoluteStartsOver", "core:path:resolve", {{"paths", {"x", "/etc", "z"}}}, "/etc/z", ""},
        CommandCase{"ResolveDirectory",
                    "core:path:resolve_directory",
                    {{"directory", "download"}, {"path", "a/report.pdf"}},
                    "/home/u/Downloads/a/report.pdf",
                    ""},
        CommandCase{"ResolveAppConfig",
                    "core:path:resolve_directory",
                    {{"directory", "app-config"}},
                    "/home/u/.config/dev.brannoc.quorvel",
                    ""},
        CommandCase{"ResolveAppLog",
                    "core:path:resolve_directory",
                    {{"directory", "app-log"}},
                    "/home/u/.local/state/dev.brannoc.quorvel",
                    ""},
        CommandCase{"ResolveDirectoryEscaping",
                    "core:path:resolve_directory",
                    {{"directory", "home"}, {"path", "a/../../etc/passwd"}},
                    nullptr,
                    "the path must stay inside the base directory: a/../../etc/passwd"},
        CommandCase{"ResolveDirectoryAbsolute",
                    "core:path:resolve_directory",
                    {{"directory", "home"}, {"path", "/etc/passwd"}},
                    nullptr,
                    "the path must stay inside the base directory: /etc/passwd"},
        CommandCase{"ResolveDirectoryTheDesktopLacks",
                    "core:path:resolve_directory",
                    {{"directory", "video"}},
                    nullptr,
                    "unknown base directory: video"}),
    case_name);

// Each bad pixel row breaks one rule. Three bytes are short of 1 x 1 x 4 = 4; the row with 256 has
// the right count, but one value is above 255; and no bytes at all would match 0 x 1 x 4 = 0, so a
// zero width has to be refused by its own range check. An unknown id such as 5 is looked up and
// not found, while -1 is refused as an argument because it cannot be an id. The characters in
// FromBytes become plain numbers in JSON.
INSTANTIATE_TEST_SUITE_P(
    Image, CoreCommandsTest,
    ::testing::Values(
        CommandCase{"New", "core:image:new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}, 1, ""},
        CommandCase{"NewWrongLength",
                    "core:image:new",
                    {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
                    nullptr,
                    "the pixels are not width x height RGBA"},
        CommandCase{"NewNotBytes",
                    "core:image:new",
                    {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
                    nullptr,
                    "invalid args `rgba`: expected an array of bytes"},
        CommandCase{"NewZeroWidth",
                    "core:image:new",
                    {{"rgba", json::array()}, {"width", 0}, {"height", 1}},
                    nullptr,
                    "invalid args `width`: expected a size from 1 to 16384"},
        CommandCase{"FromBytes", "core:image:from_bytes", {{"bytes", {'P', 'N', 'G', 9}}}, 1, ""},
        CommandCase{
            "FromBadBytes", "core:image:from_bytes", {{"bytes", {1, 2}}}, nullptr, "Unrecognized image file format"},
        CommandCase{"FromPath", "core:image:from_path", {{"path", "/pics/two.png"}}, 1, ""},
        CommandCase{"FromMissingPath",
                    "core:image:from_path",
                    {{"path", "/nope.png"}},
                    nullptr,
                    "Failed to open file /nope.png"},
        CommandCase{"SizeOfUnknown", "core:image:size", {{"rid", 5}}, nullptr, "resource id 5 is invalid"},
        CommandCase{"CloseUnknown", "core:resources:close", {{"rid", 5}}, nullptr, "resource id 5 is invalid"},
        CommandCase{
            "CloseNoId", "core:resources:close", {{"rid", -1}}, nullptr, "invalid args `rid`: expected a resource id"}),
    case_name);

// Follows the listener table from empty, through two handlers on one name, back to empty and then
// up to its limit. The order matters: the loop below can add its full 256 only if the removals
// gave their places back.
TEST_F(CoreCommandsTest, AppListenersAreKeptPerNameAndBounded) {
    ASSERT_TRUE(run("core:app:register_listener", {{"event", "back-button"}, {"handler", 1}}));
    ASSERT_TRUE(run("core:app:register_listener", {{"event", "back-button"}, {"handler", 2}}));
    // Handlers are kept as a set of ids under their event name, so the second registration adds to
    // the first instead of replacing it.
    EXPECT_EQ(state.app_listeners["back-button"], (std::set<std::uint64_t>{1, 2}));
    ASSERT_TRUE(run("core:app:remove_listener", {{"event", "back-button"}, {"id", 1}}));
    ASSERT_TRUE(run("core:app:remove_listener", {{"event", "back-button"}, {"id", 2}}));
    // Removing the last handler must also remove the name. An empty set left under "back-button"
    // would make this fail.
    EXPECT_TRUE(state.app_listeners.empty());
    EXPECT_TRUE(state.listeners.empty()) << "the page's event listeners are another table";

    // The 256 handlers are spread over seven names, e0 to e6, with 36 or 37 on each. No single
    // name comes near 256, so the limit has to count handlers across all names. Handler 0 is
    // accepted as an id too.
    for (std::uint64_t handler = 0; handler < 256; ++handler) {
        auto event = "e" + std::to_string(handler % 7);
        ASSERT_TRUE(run("core:app:register_listener", {{"event", event}, {"handler", handler}}));
    }
    // The 257th handler arrives under a name not used before, so a fresh name does not get round
    // the total.
    auto past = run("core:app:register_listener", {{"event", "one-more"}, {"handler", 1000}});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "too many application event listeners (at most 256)");
}

// Takes one image through its whole life: loaded, read twice, kept beside a second image, closed,
// and then no longer reachable by its id.
TEST_F(CoreCommandsTest, ImagesLiveUntilClosed) {
    auto rid = run("core:image:from_path", {{"path", "/pics/two.png"}});
    // Asserted rather than expected, because the lines below call rid.value() and mean nothing
    // without an id.
    ASSERT_TRUE(rid) << rid.error();
    EXPECT_EQ(run("core:image:size", {{"rid", rid.value()}}).value(), json({{"height", 1}, {"width", 2}}));
    EXPECT_EQ(run("core:image:rgba", {{"rid", rid.value()}}).value(), json({1, 2, 3, 4, 5, 6, 7, 8}));
    // The icon is stored while the first image is still open, so the two must get different ids.
    auto icon = run("core:app:default_window_icon", kNone);
    ASSERT_TRUE(icon);
    EXPECT_NE(icon.value(), rid.value());
    EXPECT_EQ(run("core:image:size", {{"rid", icon.value()}}).value(), json({{"height", 32}, {"width", 32}}));
    EXPECT_TRUE(run("core:resources:close", {{"rid", rid.value()}}));
    // After closing, the id must fail for reading and also for a second close. Closing is not
    // repeatable, so a caller has to close each id exactly once.
    EXPECT_FALSE(run("core:image:rgba", {{"rid", rid.value()}}));
    EXPECT_FALSE(run("core:resources:close", {{"rid", rid.value()}}));
}

TEST_F(CoreCommandsTest, ToggleMaximizeTogglesAndNothingElseChangesTheWindow) {
    ASSERT_TRUE(run("core:window:toggle_maximize", kNone));
    // Read between the two toggles, when the state must differ from the false it starts with.
    // After the second toggle only the count is checked.
    EXPECT_EQ(run("core:window:is_maximized", kNone).value(), true);
    ASSERT_TRUE(run("core:window:toggle_maximize", kNone));
    EXPECT_EQ(host.maximize_toggles, 2);
    // The devtools counter guards against a command being wired to the wrong host call.
    EXPECT_EQ(host.devtools_toggles, 0);
}

// One address with the two decisions expected for it: loading it in place, and opening it as a new
// window.
struct NavigationCase {
    const char* name;
    const char* address;
    Navigation navigation;  // of a frame or the top frame
    Navigation new_window;
    // GoogleTest finds this through the argument's type and prints the row's name. Without it the
    // row would be printed as raw bytes, pointers included.
    friend void PrintTo(const NavigationCase& c, std::ostream* out) { *out << c.name; }
};

// Has no harness, since both decisions depend on the address alone.
class NavigationPolicy : public ::testing::TestWithParam<NavigationCase> {};

// Both checks are EXPECT, so a row that is wrong in both ways reports both in one run.
TEST_P(NavigationPolicy, Decides) {
    EXPECT_EQ(decide_navigation(GetParam().address), GetParam().navigation);
    EXPECT_EQ(decide_new_window(GetParam().address), GetParam().new_window);
}

// Web pages load in the window and new windows for them go to the browser, the app's own
// included (which frame asked is unknown); what the page makes itself stays in its frames and
// never becomes a window; other schemes go nowhere.
constexpr auto stay = Navigation::stay;
constexpr auto outside = Navigation::open_outside;
constexpr auto refuse = Navigation::refuse;
INSTANTIATE_TEST_SUITE_P(
    Shell, NavigationPolicy,
    ::testing::Values(NavigationCase{"OwnRoot", "https://app.example.test/", stay, outside},
                      NavigationCase{"OwnRoute", "https://app.example.test/interviews/7?x=1#y", stay, outside},
                      NavigationCase{"AuthAccount", "https://acme.accounts.example.test/sign-in", stay, outside},
                      NavigationCase{"OwnOverHttp", "http://app.example.test/", stay, outside},
                      NavigationCase{"Foreign", "https://example.org/page", stay, outside},
                      NavigationCase{"ForeignUpperCase", "HTTPS://EXAMPLE.ORG/", stay, outside},
                      NavigationCase{"WithUser", "https://x@example.org/", stay, outside},
                      NavigationCase{"NoHost", "https:///path", refuse, refuse},
                      NavigationCase{"AboutBlank", "about:blank", stay, refuse},
                      NavigationCase{"Srcdoc", "about:srcdoc", stay, refuse},
                      NavigationCase{"Data", "data:text/html,hi", stay, refuse},
                      NavigationCase{"DataUpperCase", "DATA:text/html,hi", stay, refuse},
                      NavigationCase{"Blob", "blob:https://app.example.test/5f0c", stay, refuse},
                      NavigationCase{"File", "file:///etc/passwd", refuse, refuse},
                      NavigationCase{"Javascript", "javascript:alert(1)", refuse, refuse},
                      NavigationCase{"CustomScheme", "mailto:a@example.org", refuse, refuse},
                      NavigationCase{"AppScheme", "quorvel://menu", refuse, refuse},
                      NavigationCase{"WebSocket", "wss://example.org/", refuse, refuse},
                      NavigationCase{"NotAnAddress", "http://[broken", refuse, refuse},
                      NavigationCase{"Empty", "", refuse, refuse}),
    case_name);

// In "a//b" both slashes go along with the last part, leaving "a" and not "a/". In "//a" the
// trimming has to stop at one slash: removing both would leave an empty string, which is the
// answer for a relative name with no folder.
TEST(PathText, DirnameOfRepeatedSlashes) {
    EXPECT_EQ(path_text::dirname("a//b"), "a");
    EXPECT_EQ(path_text::dirname("//a"), "/");
}

}  // namespace
}  // namespace quorvel::shell
