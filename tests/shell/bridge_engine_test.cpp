// The bridge engine without a display: who may call, which command answers, which listeners
// an event reaches.

#include <gtest/gtest.h>

#include <string>

#include "app/dispatcher.hpp"
#include "fakes/case_name.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_shell_host.hpp"
#include "shell/bridge_engine.hpp"
#include "shell/bridge_script.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;
using testing::Answer;

AppContext test_context() {
    auto built = build_app_context();
    EXPECT_TRUE(built) << built.error();
    AppContext context = std::move(built.value());
    context.app_url = boost::urls::url("https://app.example.test/");
    context.grant.own_content = context.app_url;
    return context;
}

// The program's own commands: the dispatcher takes exact names only, as the app's does.
void test_dispatcher(std::string_view name, const json& args, platform::AppHandlePtr, platform::ReplyPtr reply) {
    // The comparison is exact, so "Start_capture" and "get_capture_status " with a trailing blank
    // both end in the not-found answer that the routing table expects.
    if (name != "get_capture_status" && name != "start_capture") return reply->reject(app::command_not_found(name));
    // The answer echoes the name and arguments, which lets a test see exactly what the engine
    // handed on.
    reply->resolve({{"command", std::string(name)}, {"args", args}});
}

// The fixture puts a real engine between a fake host, which records what would reach the page, and
// the small dispatcher above. Tests act through send or call and then look at the answer or at the
// host's records.
class BridgeEngineTest : public ::testing::Test {
protected:
    // The source that the engine accepts: the main window, the bridge's own script world and the
    // main frame. The routing cases change one of these at a time to show that each is needed.
    const CallSource bridge{"main", std::string(kBridgeWorld), true};

    Answer send(const std::string& message, const CallSource& source) {
        auto reply = std::make_shared<testing::FakeReply>();
        // The reply is read straight after the call, so a command that answers later counts as a
        // failure here. The test then goes on with a default Answer, so the checks that follow can
        // still report.
        engine.on_message(source, message, reply);
        auto answer = reply->answer();
        EXPECT_TRUE(answer) << "no answer at once to " << message;
        return answer.value_or(Answer{});
    }
    Answer call(const char* command, const json& args = json::object()) {
        // The call takes the same road as a page's message: it is turned into JSON text and parsed
        // again by the engine.
        return send(json{{"cmd", command}, {"args", args}}.dump(), bridge);
    }

    // The order of these members matters. The engine is built from context and host, so they must
    // stand above it, and they are destroyed after it.
    AppContext context = test_context();
    testing::FakeShellHost host;
    BridgeEngine engine{context, host, test_dispatcher, std::make_shared<testing::FakeApp>()};
};

// One message from one source on one page, with the answer expected. For a refusal, error holds
// only the beginning of the text, because a parse error may go on with details.
struct RoutingCase {
    const char* name;
    const char* window;
    const char* world;
    bool main_frame;
    const char* page;
    std::string message;
    bool ok;
    std::string error;  // when not ok
    friend void PrintTo(const RoutingCase& c, std::ostream* out) { *out << c.name; }
};

// Brackets nested to the given depth: nested(3) is "[[[]]]". It is valid JSON, so only its depth
// can be a reason to turn it down.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The columns are name, window, world, main frame, page, message, success and error prefix. The
// error tells which check stopped a call: "not allowed by ACL" for a refused source or shell
// command, "not found" for a name the dispatcher lacks, "invalid bridge message" for a bad message
// from an accepted source. A refused source gets the ACL answer even for a message with no usable
// name, which leaves two blanks in "Command  not allowed by ACL".
const RoutingCase kRouting[] = {
    {"OwnPageCallsTheProgram", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"get_capture_status"})", true, ""},
    {"OwnRouteBelowTheAddress", "main", "quorvel-bridge", true, "https://app.example.test/interviews/7#live",
     R"({"cmd":"get_capture_status","args":{}})", true, ""},
    {"PageWorldIsRefused", "main", "", true, "https://app.example.test/", R"({"cmd":"get_capture_status"})", false,
     "Command get_capture_status not allowed by ACL"},
    {"OtherWorldIsRefused", "main", "quorvel-bridge2", true, "https://app.example.test/", R"({"cmd":"core:app:name"})",
     false, "Command core:app:name not allowed by ACL"},
    {"SubframeIsRefused", "main", "quorvel-bridge", false, "https://app.example.test/", R"({"cmd":"start_capture"})",
     false, "Command start_capture not allowed by ACL"},
    {"OtherWindowIsRefused", "other", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"get_capture_status"})", false, "Command get_capture_status not allowed by ACL"},
    {"ForeignPageIsRefused", "main", "quorvel-bridge", true, "https://evil.test/", R"({"cmd":"get_capture_status"})",
     false, "Command get_capture_status not allowed by ACL"},
    {"AuthPageIsRefused", "main", "quorvel-bridge", true, "https://id.accounts.example.test/",
     R"({"cmd":"core:app:name"})", false, "Command core:app:name not allowed by ACL"},
    {"AboutBlankIsRefused", "main", "quorvel-bridge", true, "about:blank", R"({"cmd":"get_capture_status"})", false,
     "Command get_capture_status not allowed by ACL"},
    {"UnknownNameIsNotFound", "main", "quorvel-bridge", true, "https://app.example.test/", R"({"cmd":"Start_capture"})",
     false, "Command Start_capture not found"},
    {"TrailingBlankIsNotFound", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"get_capture_status "})", false, "Command get_capture_status  not found"},
    {"GrantedShellCommand", "main", "quorvel-bridge", true, "https://app.example.test/", R"({"cmd":"core:app:name"})",
     true, ""},
    {"RefusedShellCommand", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"core:window:set_size","args":{"width":1,"height":1}})", false,
     "Command core:window:set_size not allowed by ACL"},
    {"LogSinkCommandIsRefused", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"core:log:write"})", false, "Command core:log:write not allowed by ACL"},
    {"SetterTheShellLacksIsRefused", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"core:window:set_content_protected","args":{"protected":true}})", false,
     "Command core:window:set_content_protected not allowed by ACL"},
    {"UnknownShellGroupIsRefused", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"core:updater:check"})", false, "Command core:updater:check not allowed by ACL"},
    {"NotJson", "main", "quorvel-bridge", true, "https://app.example.test/", "not json", false,
     "invalid bridge message: "},
    {"NoCommandName", "main", "quorvel-bridge", true, "https://app.example.test/", R"({"cmd":["x"]})", false,
     "invalid bridge message: no command name"},
    {"NotAnObject", "main", "quorvel-bridge", true, "https://app.example.test/", "[]", false,
     "invalid bridge message: not an object"},
    {"DeepNestingIsRefusedUnbuilt", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"start_capture","args":)" + nested(100000) + "}", false, "invalid bridge message: "},
    {"DeepNestingFromAFrame", "main", "quorvel-bridge", false, "https://app.example.test/", nested(1000000), false,
     "Command  not allowed by ACL"},
    {"HugeMessageIsRefusedUnread", "main", "quorvel-bridge", true, "https://app.example.test/",
     R"({"cmd":"start_capture","args":")" + std::string(2 * 1024 * 1024, 'x') + "\"}", false,
     "invalid bridge message: "},
};

// BridgeEngineTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class Routing : public BridgeEngineTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(Routing, AnswersAsTheGrantSays) {
    const auto& c = GetParam();
    // The page's address comes from the host, not from the message, so it has to be set before the
    // call is sent.
    host.address = c.page;
    auto answer = send(c.message, CallSource{c.window, c.world, c.main_frame});
    EXPECT_EQ(answer.ok, c.ok) << answer.error;
    if (!c.ok) {
        EXPECT_TRUE(answer.error.starts_with(c.error)) << answer.error;
    }
}

INSTANTIATE_TEST_SUITE_P(BridgeEngine, Routing, ::testing::ValuesIn(kRouting), testing::case_name);

TEST_F(BridgeEngineTest, ProgramCommandsGetTheirArgumentsAndNoArgumentsAsAnObject) {
    EXPECT_EQ(call("start_capture", {{"interviewId", 7}}).value,
              json({{"command", "start_capture"}, {"args", {{"interviewId", 7}}}}));
    EXPECT_EQ(send(R"({"cmd":"get_capture_status"})", bridge).value,
              json({{"command", "get_capture_status"}, {"args", json::object()}}));
    // Missing arguments and an explicit null both reach the command as an empty object, so a
    // handler can look up a key without first checking for null.
    EXPECT_EQ(send(R"({"cmd":"get_capture_status","args":null})", bridge).value["args"], json::object());
}

// The grant table and the handler groups are separate lists, and this test holds them together. A
// command added to a group without a grant, or with no function to run, fails here.
TEST_F(BridgeEngineTest, GrantTableAndHandlersAgree) {
    for (auto group : {app_commands(), event_commands(), window_commands(), webview_commands(), path_commands(),
                       image_commands(), menu_commands(), tray_commands()}) {
        for (const auto& command : group) {
            // The answer has three states: true for a granted shell command, false for a shell
            // command outside the grant, and nothing for a name that is not a well-formed shell
            // command at all.
            EXPECT_EQ(core_command_granted(command.name), std::optional<bool>(true)) << command.name;
            EXPECT_NE(command.run, nullptr) << command.name;
        }
    }
    // Outside the grant, whether this shell has the command or not.
    for (auto name : {"core:window:set_size", "core:window:set_position", "core:window:close", "core:window:minimize",
                      "core:webview:set_webview_size", "core:log:write", "core:window:set_content_protected",
                      "core:window:set_maximizable", "core:window:set_progress_bar", "core:app:set_dock_visibility",
                      "core:webview:print", "core:updater:check"}) {
        // False differs from no answer. "core:updater:check" has the form of a shell command, so
        // it is refused as one although its group is unknown here, and no handler may be found for
        // it either.
        EXPECT_EQ(core_command_granted(name), std::optional<bool>(false)) << name;
        EXPECT_EQ(find_core_handler(name), nullptr) << name;
    }
    for (auto name : {"start_capture", "Core:app:name", "core:app:name ", "", "core:", "core:window", "core::x",
                      "core:window:", "core:window:set_size:x", "core:Window:set_size", "plugin:log|log"}) {
        // These names miss the form core:group:command by a capital letter, a blank, an empty
        // part, or a part too few or too many. They must give no answer, not false, as must the
        // program's own "start_capture".
        EXPECT_EQ(core_command_granted(name), std::nullopt) << name;
    }
}

// Events reach the page only for names it listens to, only while it is the app's own content,
// and not after it stopped listening or another page came.
TEST_F(BridgeEngineTest, EventsReachOnlyRegisteredListenersOfTheOwnPage) {
    engine.emit("transcript", {{"text", "hello"}});
    EXPECT_TRUE(host.scripts.empty()) << "no listener yet";

    auto first = call("core:event:listen", {{"event", "transcript"}});
    auto second = call("core:event:listen", {{"event", "transcript"}});
    ASSERT_TRUE(first.ok && second.ok) << first.error;
    // Two listeners on one name need different ids, or unlistening the first would also take away
    // the second.
    EXPECT_NE(first.value, second.value);
    engine.emit("transcript", {{"text", "hello"}});
    // Nobody listens for "capture-started", so the single script counted below also shows that
    // unheard names are dropped.
    engine.emit("capture-started", json::object());
    ASSERT_EQ(host.scripts.size(), 1u) << "one delivery for the listened name; the bridge fans it out";
    EXPECT_EQ(host.scripts[0], event_delivery_script("transcript", {{"text", "hello"}}));

    EXPECT_TRUE(call("core:event:unlisten", {{"event", "transcript"}, {"id", first.value}}).ok);
    engine.emit("transcript", json::object());
    EXPECT_EQ(host.scripts.size(), 2u) << "one listener left";
    EXPECT_TRUE(call("core:event:unlisten", {{"event", "transcript"}, {"id", second.value}}).ok);
    engine.emit("transcript", json::object());
    EXPECT_EQ(host.scripts.size(), 2u) << "none left";

    // A new listener is registered before the address changes, so the silence that follows comes
    // from the foreign page and not from an empty list.
    call("core:event:listen", {{"event", "transcript"}});
    host.address = "https://evil.test/";
    engine.emit("transcript", json::object());
    EXPECT_EQ(host.scripts.size(), 2u) << "a foreign page hears nothing";
    // The address goes back to the app's own before page_changed, so only the cleared listeners
    // can explain why the last event is not delivered.
    host.address = "https://app.example.test/";
    engine.page_changed();
    engine.emit("transcript", json::object());
    EXPECT_EQ(host.scripts.size(), 2u) << "the next page starts with no listeners";
}

// A batch of events goes to the page as data for one call, with only the events it listens to;
// the page is done with it when the host says so, or at once when nothing in it is heard.
TEST_F(BridgeEngineTest, ABatchOfEventsIsOneCallOfTheListenedEvents) {
    // Counts how often the engine reports a batch as done. Each deliver must lead to exactly one
    // report, whether or not the page hears anything.
    int taken = 0;
    auto count = [&taken] { ++taken; };
    // The middle event has no listener and must drop out while the other two keep their order. The
    // last text holds a line separator and a closing script tag, characters that could upset a
    // script if they were pasted in as code.
    const std::vector<PageEvent> batch = {{"transcript", {{"text", "a"}}},
                                          {"provider-switch", {{"to", "x"}}},
                                          {"transcript", {{"text", "\u2028</script>"}}}};
    engine.deliver(batch, count);
    EXPECT_TRUE(host.batches.empty()) << "no listener yet";
    EXPECT_EQ(taken, 1);

    ASSERT_TRUE(call("core:event:listen", {{"event", "transcript"}}).ok);
    engine.deliver(batch, count);
    ASSERT_EQ(host.batches.size(), 1u);
    // Each payload is JSON text inside a JSON string, so it is escaped twice. The line separator
    // arrives as an escape sequence, and the script tag stays as it is because the batch travels
    // as data.
    EXPECT_EQ(host.batches[0],
              R"([["transcript","{\"text\":\"a\"}"],["transcript","{\"text\":\"\\u2028</script>\"}"]])");
    EXPECT_EQ(taken, 1) << "not before the page ran it";
    ASSERT_EQ(host.pending_runs.size(), 1u);
    // Running the stored callback plays the part of the host reporting that the page has run the
    // batch; only then does the count go from 1 to 2.
    host.pending_runs[0]();
    EXPECT_EQ(taken, 2);

    host.address = "https://evil.test/";
    // The listener is still registered, but the page is foreign. The batch is dropped and still
    // reported done at once, so a sender waiting for the report is not left hanging.
    engine.deliver(batch, count);
    EXPECT_EQ(host.batches.size(), 1u) << "a foreign page hears nothing";
    EXPECT_EQ(taken, 3);
}

// A menu the page built sends picks to its listeners through the bridge, and goes with the page.
TEST_F(BridgeEngineTest, MenuPicksReachThePageAndTheMenuEndsWithIt) {
    auto menu = call("core:menu:new",
                     {{"kind", "Menu"}, {"options", {{"items", {{{"id", "quit-interview"}, {"text", "End"}}}}}}});
    ASSERT_TRUE(menu.ok) << menu.error;
    // The first element of the answer is the resource id, which later menu commands use to name
    // this menu.
    ASSERT_TRUE(call("core:menu:set_as_window_menu", {{"rid", menu.value[0]}}).ok);
    ASSERT_TRUE(host.menu_bar && host.activated);
    // The host reports a pick by the item's key, while the page is told the id it chose itself,
    // "quit-interview". The engine translates between the two.
    auto item = host.menu_bar->items.at(0).key;

    host.activated(item);
    EXPECT_TRUE(host.scripts.empty()) << "nobody listens yet";
    ASSERT_TRUE(call("core:event:listen", {{"event", "quorvel://menu"}}).ok);
    host.activated(item);
    ASSERT_EQ(host.scripts.size(), 1u);
    EXPECT_EQ(host.scripts[0], event_delivery_script("quorvel://menu", "quit-interview"));

    ASSERT_TRUE(call("core:app:register_listener", {{"event", "back-button"}, {"handler", 1}}).ok);
    // This copies the callback, so the pick can still be fired after page_changed has taken the
    // menu bar from the host.
    auto late_pick = host.activated;  // a pick already on its way when the page changes
    engine.page_changed();
    EXPECT_FALSE(host.menu_bar) << "the bar goes with the page that built it";
    // The new page listens to the same event name, so a stale pick that got through would be heard
    // and raise the count to 2.
    ASSERT_TRUE(call("core:event:listen", {{"event", "quorvel://menu"}}).ok);
    late_pick(item);
    EXPECT_EQ(host.scripts.size(), 1u) << "a pick from the old page's menu reaches nobody";
    // The old resource id must stop working too, or the new page could reach a menu that belonged
    // to the page before it.
    EXPECT_FALSE(call("core:menu:items", {{"rid", menu.value[0]}, {"kind", "Menu"}}).ok);
}

// Here ok and delivered are separate: emitting a name nobody hears succeeds and delivers nothing.
// The error is compared whole, unlike the prefix in RoutingCase.
struct EventCase {
    const char* name;
    const char* command;
    json args;
    bool ok;
    std::string error;
    bool delivered;
    friend void PrintTo(const EventCase& c, std::ostream* out) { *out << c.name; }
};

class EventCommands : public BridgeEngineTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventCommands, EmitToThePagesOwnListeners) {
    const auto& c = GetParam();
    // Each case starts with a listener on "note", so a count of zero means that the call itself
    // delivered nothing, not that nobody was there to hear it.
    ASSERT_TRUE(call("core:event:listen", {{"event", "note"}}).ok);
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << answer.error;
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(host.scripts.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
        // The delivering cases all send the payload {"n":1}, so one expected script serves them
        // all.
        EXPECT_EQ(host.scripts[0], event_delivery_script("note", {{"n", 1}}));
    }
}

// The quote, brackets and semicolons in "note\");alert(1);//" fall outside this set, so the name
// is turned down before it can become part of a script. An empty name gets the same text.
const std::string kBadName = "only alphanumeric, '-', '/', ':', '_' permitted for event names";

// A target may be a bare label or an object with kind and label, and both forms reach the main
// window. Another window's label is no error, but its event goes nowhere. A missing target, event
// or id is answered with an error that names the argument.
INSTANTIATE_TEST_SUITE_P(
    BridgeEngine, EventCommands,
    ::testing::Values(
        EventCase{"Emit", "core:event:emit", {{"event", "note"}, {"payload", {{"n", 1}}}}, true, "", true},
        EventCase{"EmitUnheardName", "core:event:emit", {{"event", "other"}}, true, "", false},
        EventCase{"EmitToMain",
                  "core:event:emit_to",
                  {{"target", "main"}, {"event", "note"}, {"payload", {{"n", 1}}}},
                  true,
                  "",
                  true},
        EventCase{"EmitToMainByObject",
                  "core:event:emit_to",
                  {{"target", {{"kind", "Window"}, {"label", "main"}}}, {"event", "note"}, {"payload", {{"n", 1}}}},
                  true,
                  "",
                  true},
        EventCase{"EmitToAnotherWindowGoesNowhere",
                  "core:event:emit_to",
                  {{"target", "other"}, {"event", "note"}, {"payload", {{"n", 1}}}},
                  true,
                  "",
                  false},
        EventCase{"EmitToWithoutTarget",
                  "core:event:emit_to",
                  {{"event", "note"}},
                  false,
                  "invalid args `target`: expected a label",
                  false},
        EventCase{"ScriptInTheName", "core:event:emit", {{"event", "note\");alert(1);//"}}, false, kBadName, false},
        EventCase{"EmptyName", "core:event:listen", {{"event", ""}}, false, kBadName, false},
        EventCase{"NoName", "core:event:emit", json::object(), false, "invalid args `event`: expected a string", false},
        EventCase{"UnlistenWithoutId",
                  "core:event:unlisten",
                  {{"event", "note"}},
                  false,
                  "invalid args `id`: expected a resource id",
                  false}),
    testing::case_name);

}  // namespace
}  // namespace quorvel::shell
