/*
 * Drives the microphone thread body and the system audio task with fake devices, and checks the
 * byte chunks on the queue, the events on the fake app and the captured log lines. A fixture opens
 * a session, the source runs on another thread until that session ends or its start fails, and the
 * test pushes buffers or raises errors through shared fake state. Tests therefore wait for the
 * started event before pushing, and poll for effects that no event announces. The source holds the
 * sender, so a closed queue shows that it has ended. The probe tests at the end need no session.
 */
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/loop_wake.hpp"
#include "audio/mic_source.hpp"
#include "audio/session_state.hpp"
#include "audio/source_recovery.hpp"
#include "audio/system_audio_source.hpp"
#include "fakes/await.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_audio_host.hpp"
#include "fakes/fake_system_audio.hpp"
#include "fakes/log_capture.hpp"
#include "permissions/probes.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {
namespace {

using namespace quorvel::testing;
using platform::InputConfig;
using platform::SampleFormat;

// Each test owns a session number of its own, so a source it starts runs until end_session.
class Sources : public ::testing::Test {
protected:
    // When the assertion fails, gtest skips the test body but still runs TearDown, which then ends
    // session 0.
    void SetUp() override {
        auto id = begin_session();
        ASSERT_TRUE(id);
        session = *id;
    }
    void TearDown() override { end_session(session); }

    SessionId session = 0;
    LogCapture log;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

// Runs the microphone source on a plain std::thread. That thread reads app, host, session and
// wake_bound through the fixture, so a test sets them before it starts the thread and leaves them
// alone until the join.
class MicSource : public Sources {
protected:
    // Runs the microphone thread body with a device of this format; returns the queue's receiver.
    AudioReceiver start(FakeDeviceInfo device) {
        host->devices = {std::move(device)};
        auto queue = make_audio_queue(kAudioQueueCapacity);
        auto [tx, rx] = std::move(queue.value());
        // The sender moves into the lambda and from there into the body, which is why the lambda
        // is mutable. No sender stays behind in the fixture, so the receiver sees the queue close
        // when the body ends.
        thread = std::thread([tx = std::move(tx), this]() mutable {
            mic_thread_body(std::move(tx), app, fake_host_factory(host), session, wake_bound);
        });
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(rx);
    }
    // The session ends before the join because the thread runs until then, and the join would
    // otherwise block. Tests call this early to look at the final state, and TearDown calls it
    // again; joinable() is false by then, so the second join is skipped.
    void finish() {
        end_session(session);
        if (thread.joinable()) thread.join();
    }
    // Joins even when a fatal assertion has left the test early: destroying a std::thread that is
    // still joinable would terminate the whole test program.
    void TearDown() override {
        finish();
        Sources::TearDown();
    }

    std::shared_ptr<FakeHostState> host = std::make_shared<FakeHostState>();
    std::thread thread;
    // Read when the thread begins, so a test that wants another bound sets it before start().
    std::chrono::milliseconds wake_bound = kLoopWakeBound;
};

TEST_F(MicSource, FloatStereoBuffersBecomeOneChunkEach) {
    auto rx = start({"USB Mic", true, InputConfig{48000, 2, SampleFormat::F32}});
    ASSERT_TRUE(app->wait_for("mic-started"));
    EXPECT_EQ(app->events_named("mic-started")[0].payload.dump(), R"({"device":"USB Mic"})");
    EXPECT_EQ(log.count_message("Mic device: USB Mic"), 1u);
    EXPECT_EQ(log.count_message("Mic config: 48000Hz 2ch F32"), 1u);

    std::vector<float> frames(1024, 0.5f);  // 512 stereo frames
    ASSERT_TRUE(host->push_f32(frames));
    auto chunk = rx.try_receive();
    ASSERT_TRUE(chunk);
    // The 512 stereo frames become 512 mono ones, and going from 48000 to 16000 Hz leaves one
    // sample for three frames. 512 / 3 gives 170 whole samples of two bytes, so 340 bytes.
    ASSERT_EQ(chunk->size(), 340u);
    // 0.5 * 32767 is 16383.5, which is cut to 16383. The low byte comes first, so the second one
    // is shifted up to rebuild the sample.
    EXPECT_EQ((*chunk)[0] | ((*chunk)[1] << 8), 16383);
}

// Input that already has the rate, channel count and format of the output needs no conversion, so
// three samples give six bytes. -2 is 0xFFFE and leaves as FE FF; 300 is 0x012C and leaves as 2C
// 01.
TEST_F(MicSource, SixteenKilohertzMonoPassesThroughByteForByte) {
    auto rx = start({"Mic", true, InputConfig{16000, 1, SampleFormat::I16}});
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(host->push_i16({1, -2, 300}));
    EXPECT_EQ(rx.try_receive(), (AudioChunk{0x01, 0x00, 0xFE, 0xFF, 0x2C, 0x01}));
}

// Pushes 250 chunks while nothing reads. Numbers 0 to 199 come out in order, so 200 to 249 were
// the ones dropped; had the oldest gone instead, the first byte read would be 50. Each push still
// succeeds, so a full queue does not disturb the device side.
TEST_F(MicSource, FullQueueDropsTheNewestSilently) {
    auto rx = start({"Mic", true, InputConfig{16000, 1, SampleFormat::I16}});
    ASSERT_TRUE(app->wait_for("mic-started"));
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(host->push_i16({static_cast<std::int16_t>(i)}));
    for (int i = 0; i < 200; ++i) {
        auto chunk = rx.try_receive();
        ASSERT_TRUE(chunk);
        EXPECT_EQ((*chunk)[0], i & 0xff);
    }
    EXPECT_FALSE(rx.try_receive());
    EXPECT_EQ(app->count("capture-warning"), 0u);
}

// value() falls back to an empty string when the key is absent, so an incomplete warning fails the
// comparison instead of throwing. A payload that is not an object would still throw.
std::string warning_code(const RecordedEvent& event) { return event.payload.value("code", ""); }
std::string warning_message(const RecordedEvent& event) { return event.payload.value("message", ""); }

TEST_F(MicSource, LostDeviceIsToldAndReopenedOnTheNewDefault) {
    host->devices = {{"USB Mic", true, InputConfig{16000, 1, SampleFormat::I16}},
                     {"Built-in Mic", true, InputConfig{16000, 1, SampleFormat::I16}}};
    // The queue and thread are set up by hand because start() installs a single device, and this
    // test needs a second one to become the default later.
    auto [tx, rx] = std::move(make_audio_queue().value());
    thread = std::thread([tx = std::move(tx), this]() mutable {
        mic_thread_body(std::move(tx), app, fake_host_factory(host), session);
    });
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(host->push_i16({1}));

    // Unplugged: the stream reports its error and no input device is left.
    host->set_default_input(std::nullopt);
    // The default is cleared before the error is raised. In the other order the thread could
    // reopen the old device at once, and the failed attempts checked below might not happen.
    ASSERT_TRUE(host->raise_error("device went away"));
    ASSERT_TRUE(app->wait_for("capture-warning"));
    auto lost = app->events_named("capture-warning")[0];
    EXPECT_EQ(warning_code(lost), "MIC_LOST");
    EXPECT_EQ(warning_message(lost),
              "Microphone lost: device went away. It comes back by itself when the device is available again.");
    EXPECT_EQ(log.count_message("Mic stream error: device went away"), 1u);
    // The warning can arrive before the dead stream has been released, so this is polled.
    EXPECT_TRUE(eventually([&] { return host->live_streams == 0; }));
    // Reopening finds nothing for a while; the queue stays open meanwhile.
    ASSERT_TRUE(eventually([&] { return log.contains("Microphone not reopened yet: No input device found"); }));
    // The sample pushed before the loss is still queued: losing the device discards nothing that
    // was already captured.
    EXPECT_EQ(rx.try_receive(), (AudioChunk{1, 0}));
    EXPECT_FALSE(rx.closed_and_empty());

    host->set_default_input(1);
    // wait_for counts from the beginning of the test, so 2 means one warning more than the loss
    // already seen.
    ASSERT_TRUE(app->wait_for("capture-warning", 2));
    auto restored = app->events_named("capture-warning")[1];
    EXPECT_EQ(warning_code(restored), "MIC_RESTORED");
    // rfind with position 0 tests for a prefix. The length of the gap depends on timing, so only
    // the text before it is compared.
    EXPECT_EQ(warning_message(restored).rfind("Microphone restored on Built-in Mic after a gap of ", 0), 0u)
        << warning_message(restored);
    EXPECT_EQ(log.count_message("Microphone not reopened yet: No input device found"), 1u) << "logged once";
    ASSERT_TRUE(host->push_i16({2}));
    EXPECT_EQ(rx.try_receive(), (AudioChunk{2, 0})) << "the same queue goes on";
    // A reopening is announced by its warning alone; the started event is not sent again.
    EXPECT_EQ(app->count("mic-started"), 1u);

    // Once the thread is joined nothing changes any more, so the checks below need no polling.
    finish();
    EXPECT_EQ(host->live_streams, 0);
    EXPECT_TRUE(rx.closed_and_empty());
    EXPECT_EQ(app->count("capture-warning"), 2u);
    EXPECT_FALSE(log.contains("Mic capture error"));
}

TEST_F(MicSource, StopDuringTheReopenWaitEndsAtOnce) {
    auto rx = start({"Mic", true, InputConfig{16000, 1, SampleFormat::I16}});
    ASSERT_TRUE(app->wait_for("mic-started"));
    host->set_default_input(std::nullopt);
    ASSERT_TRUE(host->raise_error("device went away"));
    // Two reopenings have failed: the next one is a second away.
    ASSERT_TRUE(eventually([&] { return host->hosts_made >= 3; }));
    const int attempts = host->hosts_made;
    const auto stopped_at = std::chrono::steady_clock::now();
    finish();
    // finish() includes the join, so the time measured covers the thread's whole way out and not
    // just the call that ends the session.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kReopenDelayCap / 2) << "the wait was not sat out";
    // One more is allowed for an attempt that began between reading the count and ending the
    // session.
    EXPECT_LE(host->hosts_made, attempts + 1) << "no reopening after the stop";
    EXPECT_TRUE(rx.closed_and_empty());
    // The one warning is the loss itself. A stop adds none, neither as a failure nor as a
    // recovery.
    EXPECT_EQ(app->count("capture-warning"), 1u);
    EXPECT_FALSE(log.contains("Mic capture error"));
}

TEST_F(MicSource, StopDuringAReopeningGetsNoRestoredWarning) {
    host->devices = {{"Mic", true, InputConfig{16000, 1, SampleFormat::I16}}};
    // The stop comes while the reopening is under way, and the reopening succeeds.
    auto hosts = [this, inner = fake_host_factory(host)] {
        // The count is still 0 when the start asks for its host, so that call passes straight
        // through. The first reopening finds 1 and ends the session just before it gets a working
        // host, which places the stop inside the attempt on every run.
        if (host->hosts_made == 1) end_session(session);
        return inner();
    };
    auto [tx, rx] = std::move(make_audio_queue().value());
    thread = std::thread(
        [tx = std::move(tx), hosts, this]() mutable { mic_thread_body(std::move(tx), app, hosts, session); });
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(host->raise_error("device went away"));
    // The host factory has already ended the session, so the thread finishes by itself and a plain
    // join is enough.
    thread.join();
    EXPECT_EQ(host->hosts_made, 2);
    ASSERT_EQ(app->count("capture-warning"), 1u);
    EXPECT_EQ(warning_code(app->events_named("capture-warning")[0]), "MIC_LOST");
    EXPECT_EQ(host->live_streams, 0);
    EXPECT_TRUE(rx.closed_and_empty());
}

// The tests of the loops' wakes lift the bound on their waits beyond any test's deadline, so that
// a wake that does not come fails the test instead of being covered by the bound.
constexpr std::chrono::milliseconds kBeyondAnyDeadline = std::chrono::hours(1);

// A loss right after the source has started may be seen before the loop first waits.
constexpr std::size_t kLossRounds = 4;

// Ends once the queue's last sender is gone, that is once the source has ended.
boost::asio::awaitable<bool> queue_closed(AudioReceiver& rx) {
    // Chunks still queued are thrown away on the way; an empty result means that the queue is both
    // drained and closed.
    for (;;) {
        auto chunk = co_await rx.receive();
        if (!chunk) co_return true;
    }
}

TEST_F(MicSource, ALossADueReopeningAndAStopEachWakeTheThread) {
    // Set before start(), as the thread reads it when it begins. An hour is far beyond the 10
    // seconds that wait_for and run_for allow by default, so a step below can pass only through a
    // real wake.
    wake_bound = kBeyondAnyDeadline;
    boost::asio::io_context io;  // the queue's wait is bound to it: it outlives the queue
    auto rx = start({"Mic", true, InputConfig{16000, 1, SampleFormat::I16}});
    ASSERT_TRUE(app->wait_for("mic-started"));
    // Each later round's loss most likely finds the thread already waiting.
    for (std::size_t round = 0; round < kLossRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(host->raise_error("device went away"));  // from this thread, as the platform's would
        // Each round adds two warnings, a loss and a recovery, and the counts run on from the
        // start: round 0 waits for 1 and 2, round 3 for 7 and 8. The recovery of a round is
        // therefore at zero-based index 2 * round + 1.
        ASSERT_TRUE(app->wait_for("capture-warning", 2 * round + 1)) << "the loss was not acted on";
        ASSERT_TRUE(app->wait_for("capture-warning", 2 * round + 2)) << "the due reopening did not come";
        EXPECT_EQ(warning_code(app->events_named("capture-warning")[2 * round + 1]), "MIC_RESTORED");
    }

    // Nothing to do but wait: the stop alone wakes the thread.
    end_session(session);
    // Waits for the end with a deadline first, because the join after it has none.
    EXPECT_TRUE(run_for(io, queue_closed(rx)));
    thread.join();
    EXPECT_EQ(host->live_streams, 0);
}

// Calls the thread body directly on the test's own thread. The session stays open throughout, so
// the return comes from the failed start and not from a stop.
TEST_F(MicSource, StartFailuresBecomeOneWarning) {
    struct Case {
        FakeDeviceInfo device;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"Mic", true, InputConfig{48000, 1, SampleFormat::I32}}, "Unsupported mic sample format: I32"},
        {{"Mic", true, InputConfig{48000, 1, SampleFormat::U8}}, "Unsupported mic sample format: U8"},
        {{std::nullopt, true, InputConfig{}}, "device name unavailable"},
        {{"Mic", true, std::nullopt}, "default input configuration unavailable"},
        {{"Mic", true, InputConfig{48000, 1, SampleFormat::F32}, "cannot build"}, "cannot build"},
        {{"Mic", true, InputConfig{48000, 1, SampleFormat::I16}, "", "cannot play"}, "cannot play"},
        {{"Mic", false}, "No input device found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto fresh = std::make_shared<FakeApp>();
        host->devices = {c.device};
        // The default is an index into the device list, so a device without input has to leave it
        // empty rather than 0.
        host->default_input = c.device.input ? std::optional<std::size_t>(0) : std::nullopt;
        // The host and the log carry over from case to case. The counter is therefore reset, and
        // each case needs a text of its own for its log line to be counted once.
        host->hosts_made = 0;
        auto queue = make_audio_queue();
        auto [tx, rx] = std::move(queue.value());
        mic_thread_body(std::move(tx), fresh, fake_host_factory(host), session);
        ASSERT_EQ(fresh->count("capture-warning"), 1u);
        EXPECT_EQ(fresh->events_named("capture-warning")[0].payload.dump(),
                  nlohmann::json({{"code", "MIC_FAILED"}, {"message", "Mic unavailable: " + c.text}}).dump());
        EXPECT_EQ(fresh->count("mic-started"), 0u);
        EXPECT_EQ(log.count_message("Mic capture error: " + c.text), 1u);
        EXPECT_TRUE(rx.closed_and_empty());
        EXPECT_EQ(host->live_streams, 0);
        EXPECT_EQ(host->hosts_made, 1) << "a device that fails at the start is not retried";
    }
}

// Runs the system audio source as a coroutine on a runtime instead of a thread of its own. There
// is no join here: tests learn of its end from the log or from the closed queue.
class SystemAudioSource : public Sources {
protected:
    // Starts the task on the runtime; the test ends the session to stop it.
    AudioReceiver start() {
        auto queue = make_audio_queue();
        auto [tx, rx] = std::move(queue.value());
        // The task is given its own shared pointers to the app and the fakes, so a test may put
        // new ones into the fixture for its next start without disturbing a task that is already
        // running.
        runtime.spawn(system_audio_task(std::move(tx), app,
                                        SystemAudioDeps{std::make_shared<FakeSystemAudioCapture>(state), access,
                                                        &runtime.blocking_pool(), session, wake_bound}));
        return std::move(rx);
    }

    std::shared_ptr<FakeSystemAudioState> state = std::make_shared<FakeSystemAudioState>();
    std::shared_ptr<FakeScreenAccess> access = std::make_shared<FakeScreenAccess>(true, true);
    std::chrono::milliseconds wake_bound = kLoopWakeBound;
    // Declared last so that it is destroyed first, while the fakes, the app and the log that its
    // tasks use still exist.
    runtime::Runtime runtime{2, 2};
};

TEST_F(SystemAudioSource, CapturesUntilTheSessionEnds) {
    // Two outputs are offered to show that the first one is taken.
    state->outputs = {{"first"}, {"second"}};
    auto rx = start();
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    // nlohmann::json keeps object keys sorted, so the dumped text is stable whatever the order in
    // which the source filled them in.
    EXPECT_EQ(app->events_named("system-audio-started")[0].payload.dump(), R"({"channels":1,"sampleRate":48000})");
    {
        // The source fills these fields from another thread, so they are read under the fake's
        // lock.
        std::lock_guard guard(state->lock);
        EXPECT_EQ(state->last_output, "first");
        EXPECT_EQ(state->last_config.width, 2u);
        EXPECT_EQ(state->last_config.height, 2u);
        EXPECT_EQ(state->last_config.minimum_frame_interval_seconds, 1u);
        EXPECT_EQ(state->last_config.sample_rate, 48000u);
        EXPECT_EQ(state->last_config.channel_count, 1);
        EXPECT_TRUE(state->last_config.captures_audio);
        EXPECT_TRUE(state->last_config.excludes_current_process_audio);
    }
    EXPECT_EQ(log.count_message("[permissions] Screen recording already granted"), 1u);
    EXPECT_EQ(access->requests, 0);
    EXPECT_EQ(log.count_message("ScreenCaptureKit: capturing system audio from display"), 1u);
    // Logged just after the event.
    EXPECT_TRUE(eventually(
        [&] { return log.count_message("ScreenCaptureKit system audio capture started (48000Hz 1ch)") == 1; }));

    ASSERT_TRUE(state->push_floats(std::vector<float>(1024, 0.25f)));
    auto chunk = rx.try_receive();
    ASSERT_TRUE(chunk);
    // 1024 mono frames at 48000 Hz give 1024 / 3 = 341 whole samples at 16000 Hz, or 682 bytes.
    EXPECT_EQ(chunk->size(), 682u);

    ASSERT_TRUE(state->push_bytes({0, 0, 0x80, 0x3f, 0, 0}));  // one float and two stray bytes
    // One sample at 48000 Hz is less than the three that make one at 16000 Hz, so the chunk has no
    // bytes. It is queued all the same, unlike the buffers skipped below.
    EXPECT_EQ(rx.try_receive(), AudioChunk{});
    ASSERT_TRUE(state->push_bytes({1, 2, 3}));  // less than one sample
    EXPECT_EQ(rx.try_receive(), AudioChunk{});
    ASSERT_TRUE(state->push_bytes({}));  // empty buffers are skipped
    ASSERT_TRUE(state->push_bytes({0, 0, 0x80, 0x3f}, platform::OutputType::Screen));
    ASSERT_TRUE(state->push_without_buffer_list());
    // Covers the three pushes above at once: none of them has queued even an empty chunk.
    EXPECT_FALSE(rx.try_receive());

    end_session(session);
    ASSERT_TRUE(eventually([&] { return log.count_message("ScreenCaptureKit capture ended normally") == 1; }));
    EXPECT_EQ(state->stops, 1);
    EXPECT_EQ(state->live_streams, 0);
    EXPECT_TRUE(rx.closed_and_empty());
    EXPECT_EQ(app->count("capture-warning"), 0u);
}

TEST_F(SystemAudioSource, FailuresBecomeOneWarning) {
    const std::string denied = "Screen recording permission denied \u2014 system audio unavailable";
    struct Case {
        std::function<void(FakeSystemAudioState&)> arrange;
        bool granted;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[](auto&) {}, false, denied},
        {[](auto& s) { s.content_error = "no content"; }, true,
         "ScreenCaptureKit permission denied or unavailable: no content"},
        {[](auto& s) { s.outputs.clear(); }, true, "No displays found for ScreenCaptureKit"},
        {[](auto& s) { s.start_error = "busy"; }, true, "Failed to start ScreenCaptureKit: busy"},
    };
    // The size counts bytes: the text has 61 characters, and its dash takes three bytes in UTF-8.
    EXPECT_EQ(denied.size(), 63u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        app = std::make_shared<FakeApp>();
        state = std::make_shared<FakeSystemAudioState>();
        access = std::make_shared<FakeScreenAccess>(c.granted, c.granted);
        c.arrange(*state);
        auto rx = start();
        ASSERT_TRUE(app->wait_for("capture-warning"));
        EXPECT_EQ(app->events_named("capture-warning")[0].payload.dump(),
                  nlohmann::json({{"code", "SCK_FAILED"}, {"message", "System audio unavailable: " + c.text}}).dump());
        EXPECT_EQ(log.count_message("ScreenCaptureKit failed: " + c.text), 1u);
        EXPECT_EQ(app->count("system-audio-started"), 0u);
        // The session is still open, so the closed queue shows that the task ended because of the
        // failure. It runs on the runtime, hence the polling.
        EXPECT_TRUE(eventually([&] { return rx.closed_and_empty() && state->live_streams == 0; }));
    }
    // Refused access asks every time and logs the answer.
    EXPECT_EQ(log.count_message("[permissions] Requesting screen recording permission\u2026"), 1u);
    // The log spans all the cases, and only the first one lacks access, so a single request is
    // logged in total.
    EXPECT_EQ(log.count_message("[permissions] Screen recording granted: false"), 1u);
}

TEST_F(SystemAudioSource, StoppedStreamIsToldAndReopenedOnTheNewDefault) {
    auto rx = start();
    ASSERT_TRUE(app->wait_for("system-audio-started"));

    // The output goes away and its stream stops by itself.
    state->set_outputs({});
    ASSERT_TRUE(state->fail_stream("the speakers went away"));
    ASSERT_TRUE(app->wait_for("capture-warning"));
    auto lost = app->events_named("capture-warning")[0];
    EXPECT_EQ(warning_code(lost), "SYSTEM_AUDIO_LOST");
    EXPECT_EQ(warning_message(lost),
              "System audio lost: the speakers went away. It comes back by itself when the "
              "device is available again.");
    EXPECT_TRUE(eventually([&] { return state->live_streams == 0; }));
    EXPECT_EQ(state->stops, 0) << "a stream that stopped by itself is not asked to stop";
    ASSERT_TRUE(eventually(
        [&] { return log.contains("System audio not reopened yet: No displays found for ScreenCaptureKit"); }));
    // While reopening fails the task keeps its sender, so a reader goes on waiting instead of
    // taking the gap for the end.
    EXPECT_FALSE(rx.closed_and_empty());

    state->set_outputs({{"Headphones"}, {"Speakers"}});
    ASSERT_TRUE(app->wait_for("capture-warning", 2));
    auto restored = app->events_named("capture-warning")[1];
    EXPECT_EQ(warning_code(restored), "SYSTEM_AUDIO_RESTORED");
    EXPECT_EQ(warning_message(restored).rfind("System audio restored after a gap of ", 0), 0u)
        << warning_message(restored);
    {
        std::lock_guard guard(state->lock);
        EXPECT_EQ(state->last_output, "Headphones");
    }
    ASSERT_TRUE(state->push_floats(std::vector<float>(3, 0.5f)));
    // Three frames at 48000 Hz make one sample; 0.5 becomes 16383, which is 0x3FFF and leaves as
    // FF 3F.
    EXPECT_EQ(rx.try_receive(), (AudioChunk{0xff, 0x3f})) << "the same queue goes on";
    EXPECT_EQ(app->count("system-audio-started"), 1u);

    end_session(session);
    ASSERT_TRUE(eventually([&] { return log.count_message("ScreenCaptureKit capture ended normally") == 1; }));
    EXPECT_EQ(state->stops, 1);
    EXPECT_EQ(state->live_streams, 0);
    EXPECT_TRUE(rx.closed_and_empty());
    EXPECT_EQ(app->count("capture-warning"), 2u);
}

TEST_F(SystemAudioSource, StopDuringTheReopenWaitEndsAtOnce) {
    auto rx = start();
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    state->set_outputs({});
    ASSERT_TRUE(state->fail_stream("gone"));
    // This line proves that an attempt has failed, so the stop below comes while the task is
    // between attempts.
    ASSERT_TRUE(eventually(
        [&] { return log.contains("System audio not reopened yet: No displays found for ScreenCaptureKit"); }));
    const auto stopped_at = std::chrono::steady_clock::now();
    end_session(session);
    ASSERT_TRUE(eventually([&] { return log.count_message("ScreenCaptureKit capture ended normally") == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, kReopenDelayCap / 2) << "the wait was not sat out";
    EXPECT_TRUE(eventually([&] { return rx.closed_and_empty(); }));
    EXPECT_EQ(app->count("capture-warning"), 1u);
    EXPECT_EQ(state->live_streams, 0);
}

TEST_F(SystemAudioSource, ALossADueReopeningAndAStopEachWakeTheTask) {
    wake_bound = kBeyondAnyDeadline;
    boost::asio::io_context io;  // the queue's wait is bound to it: it outlives the queue
    auto rx = start();
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    // Each later round's loss most likely finds the task already waiting.
    for (std::size_t round = 0; round < kLossRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(state->fail_stream("gone"));  // from this thread, as the backend's would
        ASSERT_TRUE(app->wait_for("capture-warning", 2 * round + 1)) << "the loss was not acted on";
        ASSERT_TRUE(app->wait_for("capture-warning", 2 * round + 2)) << "the due reopening did not come";
        EXPECT_EQ(warning_code(app->events_named("capture-warning")[2 * round + 1]), "SYSTEM_AUDIO_RESTORED");
    }

    // Nothing to do but wait: the user's stop alone wakes the task.
    stop_recording();
    EXPECT_TRUE(run_for(io, queue_closed(rx)));
    EXPECT_TRUE(eventually([&] { return log.count_message("ScreenCaptureKit capture ended normally") == 1; }));
    // Five streams ran, one from the start and one from each of the four recoveries. Four stopped
    // by themselves, so only the last is asked to stop.
    EXPECT_EQ(state->stops, 1);
}

// An error while stopping is reported under the code for failures, not the one for a lost device,
// so no reopening follows and the queue still closes.
TEST_F(SystemAudioSource, AFailedStopIsReported) {
    state->stop_error = "stuck";
    auto rx = start();
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    end_session(session);
    ASSERT_TRUE(app->wait_for("capture-warning"));
    EXPECT_EQ(app->events_named("capture-warning")[0].payload.dump(),
              R"({"code":"SCK_FAILED","message":"System audio unavailable: Failed to stop ScreenCaptureKit: stuck"})");
    EXPECT_TRUE(eventually([&] { return rx.closed_and_empty(); }));
}

TEST(Probes, MicrophoneProbeLogsWhatItFinds) {
    struct Case {
        std::vector<FakeDeviceInfo> devices;
        std::string enumeration_error;
        std::string line;
    };
    FakeDeviceInfo output_only;
    output_only.input = false;
    const std::vector<Case> cases = {
        {{output_only, FakeDeviceInfo{}, FakeDeviceInfo{}}, "", "[INFO] [permissions] Microphone accessible\n"},
        {{output_only}, "", "[WARN] [permissions] No input devices found (permission may be denied)\n"},
        {{}, "", "[WARN] [permissions] No input devices found (permission may be denied)\n"},
        {{}, "server gone", "[WARN] [permissions] Microphone probe failed: server gone\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto host = std::make_shared<FakeHostState>();
        host->devices = c.devices;
        host->enumeration_error = c.enumeration_error;
        permissions::request_microphone(fake_host_factory(host));
        auto lines = log.lines();
        // One line announces the probe and one gives its result. The first case has two usable
        // devices and still gets a single result line.
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_NE(lines[0].find("[app_lib::permissions::macos][INFO] [permissions] Probing microphone "
                                "(triggers TCC dialog if needed)\u2026\n"),
                  std::string::npos);
        EXPECT_NE(lines[1].find("[app_lib::permissions::macos]" + c.line), std::string::npos) << lines[1];
    }
}

TEST(Probes, ScreenRecordingAsksOnlyWhenNotGranted) {
    for (bool answer : {true, false}) {
        // A new capture for each answer keeps the lines of one pass out of the counts of the next.
        LogCapture log;
        FakeScreenAccess access(false, answer);
        EXPECT_EQ(permissions::request_screen_recording(access), answer);
        EXPECT_EQ(access.requests, 1);
        EXPECT_EQ(
            log.count_message(std::string("[permissions] Screen recording granted: ") + (answer ? "true" : "false")),
            1u);
    }
    LogCapture log;
    // The first argument is the access already held, the second the answer to a request. This fake
    // would refuse if asked, so a true result can only come from the access already held.
    FakeScreenAccess granted(true, false);
    EXPECT_TRUE(permissions::request_screen_recording(granted));
    EXPECT_EQ(granted.requests, 0);
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace quorvel::audio
