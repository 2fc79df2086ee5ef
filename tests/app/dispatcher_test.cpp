/*
 * Drives the command dispatcher by name and JSON arguments, with fakes for the page, the audio
 * devices and the streams. Each test sends commands through call() and reads the reply: answer()
 * where the reply must already be there when the dispatcher returns, wait() where a task on the
 * runtime may give it later. Recording state and the stop sender are globals of the process, so a
 * test that starts a capture must also stop it.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "audio/session_state.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio_host.hpp"
#include "fakes/fake_system_audio.hpp"
#include "fakes/scripted_streams.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::app {
namespace {

using namespace quorvel::testing;
using nlohmann::json;

class Dispatcher : public ::testing::Test {
protected:
    Dispatcher() {
        // One fake device with its default values; the device list expected below (one channel,
        // 48000 Hz) comes from it.
        host->devices = {FakeDeviceInfo{}};
        audio::CaptureDeps deps;
        deps.runtime = &runtime;
        deps.audio_hosts = fake_host_factory(host);
        deps.system_audio = std::make_shared<FakeSystemAudioCapture>(sck);
        deps.screen_access = std::make_shared<FakeScreenAccess>(true, true);
        deps.streaming_task = streams.task();
        // Built here and not in the member list because the dependencies have to be filled in
        // first.
        dispatcher.emplace(std::move(deps));
    }

    // Dispatches and returns the reply.
    std::shared_ptr<FakeReply> call(std::string_view name, const json& args = json::object()) {
        // Shared, so that a task answering after call() has returned still has a live reply to
        // write to.
        auto reply = std::make_shared<FakeReply>();
        (*dispatcher)(name, args, app, reply);
        return reply;
    }

    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<FakeHostState> host = std::make_shared<FakeHostState>();
    std::shared_ptr<FakeSystemAudioState> sck = std::make_shared<FakeSystemAudioState>();
    ScriptedStreams streams;
    runtime::Runtime runtime{2, 2};
    // Declared after the runtime and so destroyed before it, since the dependencies hold a plain
    // pointer to that runtime.
    std::optional<CommandDispatcher> dispatcher;

    void TearDown() override {
        // The sender outlives the fixture; one left behind would be seen by the next test in the
        // same process.
        std::lock_guard guard(audio::STOP_TX().lock);
        audio::STOP_TX().sender.reset();
    }
};

TEST_F(Dispatcher, UnknownAndNearMissNamesAreRejectedAtOnce) {
    // Wrong case, a trailing space or newline, camel case, the empty name and a bare prefix: names
    // must match exactly, with no trimming or folding.
    for (std::string name : {"Start_capture", "start_capture ", "startCapture", "", "get_capture_status\n",
                             "LIST_AUDIO_DEVICES", "stop"}) {
        auto answer = call(name)->answer();
        ASSERT_TRUE(answer) << name;
        EXPECT_FALSE(answer->ok) << name;
        // The name comes back unaltered, trailing whitespace included.
        EXPECT_EQ(answer->error, "Command " + name + " not found");
    }
    EXPECT_FALSE(audio::IS_RECORDING.load());
}

TEST_F(Dispatcher, QueriesAnswerBeforeReturningAndIgnoreArguments) {
    // Arguments of the wrong shape, even a string or null, must not make a query fail.
    for (const json& args : {json::object(), json{{"interviewId", 3}}, json("junk"), json(nullptr)}) {
        auto status = call("get_capture_status", args);
        auto answer = status->answer();
        ASSERT_TRUE(answer);
        // Comparing the dumped text also pins the key spelling and the compact form; the keys come
        // out in alphabetical order.
        EXPECT_EQ(answer->value.dump(), R"({"isRecording":false})");

        auto devices = call("list_audio_devices", args);
        ASSERT_TRUE(devices->answer());
        EXPECT_EQ(devices->answer()->value.dump(), R"([{"channels":1,"name":"Fake Mic","sampleRate":48000}])");
    }
    // Set after the earlier queries succeeded, which shows that the devices are enumerated anew on
    // each call.
    host->enumeration_error = "sound server unreachable";
    auto devices = call("list_audio_devices");
    ASSERT_TRUE(devices->answer());
    EXPECT_FALSE(devices->answer()->ok);
    EXPECT_EQ(devices->answer()->error, "sound server unreachable");
}

TEST_F(Dispatcher, CaptureCommandsReplyFromTheirTasks) {
    // A null config is accepted here, whereas leaving the key out is refused in the malformed
    // cases below.
    auto started = call("start_capture", json{{"interviewId", 9}, {"config", nullptr}});
    auto answer = started->wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->error;
    EXPECT_EQ(answer->value, "Capture started (mic + system audio)");

    // Needs the capture started above to be still running; an empty config object is valid, so the
    // refusal is due to the state alone.
    auto again = call("start_capture", json{{"interviewId", 9}, {"config", json::object()}});
    ASSERT_TRUE(again->wait());
    EXPECT_EQ(again->answer()->error, "Already recording");

    auto stopped = call("stop_capture", json{{"anything", 1}});
    ASSERT_TRUE(stopped->wait());
    EXPECT_EQ(stopped->answer()->value, "Capture stopped");
    // Waits for the session to announce its end before the next stop is tried on an idle recorder.
    ASSERT_TRUE(app->wait_for("capture-stopped"));

    auto idle = call("stop_capture");
    ASSERT_TRUE(idle->wait());
    EXPECT_EQ(idle->answer()->error, "Not recording");
}

TEST_F(Dispatcher, MalformedStartArgumentsChangeNothing) {
    // In order: no keys, a fractional id, an id as a string, an id one above the largest signed
    // 64-bit integer (9223372036854775807), no config, and two values that are not objects.
    for (const json& args : {json::object(), json{{"interviewId", 1.5}, {"config", nullptr}},
                             json{{"interviewId", "42"}, {"config", nullptr}},
                             json{{"interviewId", json::parse("9223372036854775808")}, {"config", nullptr}},
                             json{{"interviewId", 1}}, json::array(), json("x")}) {
        auto reply = call("start_capture", args);
        auto answer = reply->wait();
        ASSERT_TRUE(answer) << args.dump();
        EXPECT_FALSE(answer->ok) << args.dump();
        EXPECT_FALSE(answer->error.empty());
        EXPECT_FALSE(audio::IS_RECORDING.load());
    }
    // Checked once after the loop, so it covers the whole set: no refused start may send the page
    // an event.
    EXPECT_EQ(app->events().size(), 0u);
}

TEST_F(Dispatcher, UnknownEchoSettingIsRefusedAndNothingStarts) {
    auto reply = call("start_capture", json{{"interviewId", 7}, {"config", {{"echoCancellation", "maybe"}}}});
    auto answer = reply->wait();
    ASSERT_TRUE(answer);
    // The full text is pinned, with the path of the bad field, the value received and the accepted
    // ones.
    EXPECT_EQ(answer->error,
              "invalid args `config.echoCancellation` for command `start_capture`: unknown value \"maybe\", expected "
              "one of \"auto\", \"on\", \"off\"");
    EXPECT_FALSE(audio::IS_RECORDING.load());
    EXPECT_EQ(app->count("capture-started"), 0u);
    // No audio host was even created, so the setting is checked before any device is touched.
    EXPECT_EQ(host->hosts_made.load(), 0);
}

}  // namespace
}  // namespace quorvel::app
