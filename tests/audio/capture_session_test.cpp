/*
 * Runs whole capture sessions on fake devices, system audio and streaming tasks, from
 * start_capture to the capture-stopped event. Each start gets its dependencies from the fixture,
 * and the tests watch the outcome through recorded app events, log lines and counters in the
 * shared fake states. The work goes on in other threads, so a test waits for an event or a counter
 * before it reads what depends on it. IS_RECORDING and STOP_TX are global and outlive a test, so
 * the fixture has to leave both clear for the next one.
 */
#include <gtest/gtest.h>

#include "audio/capture_session.hpp"
#include "audio/devices.hpp"
#include "audio/session_state.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio_host.hpp"
#include "fakes/fake_echo_canceller.hpp"
#include "fakes/fake_system_audio.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/scripted_streams.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {
namespace {

using namespace quorvel::testing;

class CaptureSession : public ::testing::Test {
protected:
    void TearDown() override {
        // A failed assertion can leave a session running; with the flag still set, the next test's
        // start would be refused as "Already recording".
        if (IS_RECORDING.load()) (void)stop_capture();
        // Needed when a test that set the gate stopped early: streams held by it could not end,
        // and the wait below would fail.
        streams.release_gate();
        // Sources leave on their next poll; wait so that none outlives its fakes' test.
        EXPECT_TRUE(eventually([&] { return host->live_streams == 0 && sck->live_streams == 0; }));
        // A session that ended on its own leaves its sender in the slot; it belongs to this
        // test's run time, which is about to go.
        std::lock_guard guard(STOP_TX().lock);
        STOP_TX().sender.reset();
    }

    // Built anew for each start, but around the same shared states, so overlapping sessions add to
    // the same counters. The run time goes in as a bare pointer and must outlive every session.
    CaptureDeps deps() {
        CaptureDeps d;
        d.runtime = &runtime;
        d.audio_hosts = fake_host_factory(host);
        d.system_audio = std::make_shared<FakeSystemAudioCapture>(sck);
        d.screen_access = access;
        d.streaming_task = streams.task();
        d.echo_cancellers = echo_cancellers;
        return d;
    }

    // An empty config here skips the JSON reader and its defaults, so the fields hold what
    // CaptureConfig itself starts with.
    Result<std::string> start(std::int64_t id = 7, CaptureConfig config = {}, EchoMode echo_mode = EchoMode::Auto) {
        return start_capture(app, CaptureRequest{id, std::move(config), echo_mode}, deps());
    }

    LogCapture log;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    // Every test begins with one input device; a test changes this state before it calls start.
    std::shared_ptr<FakeHostState> host = [] {
        auto h = std::make_shared<FakeHostState>();
        h->devices = {FakeDeviceInfo{}};
        return h;
    }();
    std::shared_ptr<FakeSystemAudioState> sck = std::make_shared<FakeSystemAudioState>();
    std::shared_ptr<FakeScreenAccess> access = std::make_shared<FakeScreenAccess>(true, true);
    ScriptedStreams streams;
    std::shared_ptr<FakeEchoLog> echo = std::make_shared<FakeEchoLog>();
    platform::EchoCancellerFactory echo_cancellers;  // none unless a test gives one
    runtime::Runtime runtime{2, 2};                  // last, so its tasks end before the fakes they use
};

TEST_F(CaptureSession, StartThenStop) {
    EXPECT_EQ(get_status().dump(), R"({"isRecording":false})");
    CaptureConfig settings;
    settings.language = "de";
    settings.authToken = "t";
    auto started = start(-1, settings);
    // The id is negative to show that it reaches the streams unchanged.
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "Capture started (mic + system audio)");
    EXPECT_EQ(get_status().dump(), R"({"isRecording":true})");

    ASSERT_TRUE(app->wait_for("capture-started"));
    // The JSON library writes keys in alphabetical order without spaces, so payloads can be
    // compared as whole texts.
    EXPECT_EQ(app->events_named("capture-started")[0].payload.dump(), R"({"mic":true,"systemAudio":true})");
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    // Both streaming tasks must have stored their arguments before the maps are read.
    ASSERT_TRUE(eventually([&] { return streams.started == 2; }));
    for (const char* speaker : {"interviewer", "candidate"}) {
        // The tasks write these maps from run time threads.
        std::lock_guard guard(streams.lock);
        EXPECT_EQ(streams.interview_ids[speaker], -1);
        EXPECT_EQ(streams.configs[speaker].language, "de");
        EXPECT_EQ(streams.configs[speaker].authToken, "t");
        // Never set by this test, so it comes from the default of CaptureConfig.
        EXPECT_EQ(streams.configs[speaker].model, "nova-3");
    }

    auto stopped = stop_capture();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "Capture stopped");
    // The flag drops at once, before the session has wound down.
    EXPECT_EQ(get_status().dump(), R"({"isRecording":false})");
    ASSERT_TRUE(app->wait_for("capture-stopped"));
    EXPECT_EQ(app->events_named("capture-stopped")[0].payload.dump(), "{}");
    // Both streams ended because of the stop signal and not by themselves.
    EXPECT_EQ(streams.stopped_by_signal, 2);
    EXPECT_TRUE(eventually([&] { return host->live_streams == 0 && sck->live_streams == 0; }));
    // Logged once the task has let the stream go.
    EXPECT_TRUE(eventually([&] { return log.count_message("ScreenCaptureKit capture ended normally") == 1; }));
}

TEST_F(CaptureSession, StartWhileRecordingAndStopWhileIdleAreRefused) {
    auto idle = stop_capture();
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), "Not recording");

    ASSERT_TRUE(start());
    auto again = start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Already recording");
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
    // Counted after the session is over, so a late event from the refused start would show as
    // well.
    EXPECT_EQ(app->count("capture-started"), 1u);
    EXPECT_EQ(stop_capture().error(), "Not recording");
}

TEST_F(CaptureSession, ConcurrentStartsHaveOneWinner) {
    // All four calls race for the one session. Only a successful result counts, so two winners or
    // none would both fail.
    std::atomic<int> winners{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            if (start()) ++winners;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(winners, 1);
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
}

TEST_F(CaptureSession, StreamsEndingOnTheirOwnEndTheSession) {
    // Each text is the error its stream ends with. Nobody calls stop_capture here: the session has
    // to notice that both streams are gone.
    streams.scripts["interviewer"] = {"mic proxy refused", false};
    streams.scripts["candidate"] = {"sck proxy refused", false};
    ASSERT_TRUE(start());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
    // Checked straight after the event, so the flag must be down by the time the app hears of the
    // end.
    EXPECT_FALSE(IS_RECORDING.load());
    EXPECT_EQ(stop_capture().error(), "Not recording");

    auto lines = log.lines();
    std::vector<std::string> ws_errors;
    for (const auto& l : lines) {
        // Cuts off whatever stands before the tag, so the rest of the line can be compared
        // exactly.
        if (l.find("WS error") != std::string::npos) ws_errors.push_back(l.substr(l.find("[app_lib")));
    }
    ASSERT_EQ(ws_errors.size(), 2u);
    // The interviewer's stream is reported as the microphone and the candidate's as SCK, in this
    // order.
    EXPECT_EQ(ws_errors[0], "[app_lib::audio][ERROR] Mic WS error: mic proxy refused\n");
    EXPECT_EQ(ws_errors[1], "[app_lib::audio][ERROR] SCK WS error: sck proxy refused\n");
    EXPECT_TRUE(eventually([&] { return host->live_streams == 0 && sck->live_streams == 0; }));
}

TEST_F(CaptureSession, OneStreamEndingKeepsTheSessionRunning) {
    // Only this stream ends early, and without an error text, so no WS error may be logged. One
    // remaining stream is enough to keep the session alive.
    streams.scripts["candidate"] = {"", true};
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return streams.started == 2; }));
    EXPECT_EQ(app->count("capture-stopped"), 0u);
    EXPECT_TRUE(IS_RECORDING.load());
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
    EXPECT_FALSE(log.contains("WS error"));
}

// A stop followed at once by a start: the old supervisor winds down inside the new session
// and must not end it; the old microphone must close although the flag is set again.
TEST_F(CaptureSession, OverlappingSessionsStayApart) {
    {
        // Set before the first start, so that session's streams are held open after their stop
        // signal. Without the gate they might finish before the second start, and the sessions
        // would not overlap.
        std::lock_guard guard(streams.lock);
        streams.gate.emplace(StopSender::create(runtime.executor()));
    }
    ASSERT_TRUE(start(1));
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(start(2));
    // Waits for the second such event; the first session's is already recorded and would satisfy a
    // plain wait.
    ASSERT_TRUE(app->wait_for("mic-started", 2));
    // One live microphone means the old one has closed while the new one stays open.
    EXPECT_TRUE(eventually([&] { return host->live_streams == 1; }));

    streams.release_gate();  // the first session's streams may now end
    // These two are the first session's streams, as the second has not been stopped. Their end
    // must neither clear the flag nor send capture-stopped.
    ASSERT_TRUE(eventually([&] { return streams.finished == 2; }));
    EXPECT_TRUE(IS_RECORDING.load());
    EXPECT_EQ(app->count("capture-stopped"), 0u);

    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
    // Two sessions ran, but only the one that was still current announces its end.
    EXPECT_EQ(app->count("capture-stopped"), 1u);
}

TEST_F(CaptureSession, MicThreadThatCannotStartRollsBack) {
    auto d = deps();
    // Reports failure without ever running the function it is given.
    d.launch_thread = [](std::function<void()>) -> Result<void> { return fail("no threads left"); };
    auto started = start_capture(app, CaptureRequest{1}, d);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Capture could not start: no threads left");
    // A failed start must undo what it had set up: the flag is down, no stop is possible and no
    // event went out.
    EXPECT_FALSE(IS_RECORDING.load());
    EXPECT_EQ(app->count("capture-started"), 0u);
    EXPECT_EQ(stop_capture().error(), "Not recording");
    // System audio may already have been opened when the thread failed, and closes on its own
    // time.
    EXPECT_TRUE(eventually([&] { return sck->live_streams == 0; }));
    // And the next session starts normally.
    ASSERT_TRUE(start());
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
}

TEST_F(CaptureSession, NoMicrophoneStillStartsWithAWarning) {
    // The device stays in the list; only the host's default input is gone, and that alone makes
    // the microphone fail.
    host->default_input.reset();
    ASSERT_TRUE(start());
    ASSERT_TRUE(app->wait_for("capture-warning"));
    EXPECT_EQ(app->events_named("capture-warning")[0].payload.dump(),
              R"({"code":"MIC_FAILED","message":"Mic unavailable: No input device found"})");
    EXPECT_EQ(log.count_message("Mic capture error: No input device found"), 1u);
    // The missing microphone costs only its own event; system audio still starts and the session
    // stops as usual.
    EXPECT_EQ(app->count("mic-started"), 0u);
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
}

// Each session says once whether the canceller runs; "off" never makes one.
struct EchoSessionCase {
    const char* name;
    EchoMode setting;
    // Whether the session is given a factory at all.
    bool with_canceller;
    // Cancellers created over the whole session.
    int made;
    const char* line;
};

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class EchoInSession : public CaptureSession, public ::testing::WithParamInterface<EchoSessionCase> {};

TEST_P(EchoInSession, DecidesOnceAndSays) {
    const auto& c = GetParam();
    // Has to come before start, because deps() copies the factory at that moment.
    if (c.with_canceller) echo_cancellers = fake_echo_cancellers(echo);
    ASSERT_TRUE(start(7, {}, c.setting));
    ASSERT_TRUE(eventually([&] { return log.count_message(c.line) == 1; })) << c.line;
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
    // Read after the session has ended, so a canceller made late would be counted too.
    EXPECT_EQ(echo->made, c.made);
    EXPECT_TRUE(log.contains("Echo cancellation"));
    auto lines = log.lines();
    // Counts every line about echo cancellation, not only the expected one, so a second, different
    // decision fails the test.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Echo cancellation") != std::string::npos; }),
              1);
}

// "Off" is given a factory and must leave it unused. "auto" with an unknown output decides for
// running, and "on" without a factory still starts the session and logs that it is off.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoInSession,
    ::testing::Values(
        EchoSessionCase{"Off", EchoMode::Off, true, 0, "Echo cancellation off: the session's setting is \"off\""},
        EchoSessionCase{"On", EchoMode::On, true, 1, "Echo cancellation on: the session's setting is \"on\""},
        EchoSessionCase{"AutoWithoutOutputProbe", EchoMode::Auto, true, 1,
                        "Echo cancellation on: \"auto\": the output is unknown (not asked); runs while other audio "
                        "plays"},
        EchoSessionCase{"NoCancellerInThisBuild", EchoMode::On, false, 0,
                        "Echo cancellation off: this build has no echo canceller"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::audio
