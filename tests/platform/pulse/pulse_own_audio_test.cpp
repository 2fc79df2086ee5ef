// What the outputs play, this program's own audio left out, against a real sound server:
// players whose streams say they are ours or someone else's, on the default output or another,
// players that come, go and move between outputs that come and go, and the level of what is
// kept against the sink's plain monitor.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <mutex>
#include <span>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/case_name.hpp"
#include "fakes/eventually.hpp"
#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_queries.hpp"
#include "platform/pulse/pulse_record_stream.hpp"
#include "platform/pulse/pulse_server.hpp"
#include "platform/pulse/pulse_system_audio.hpp"

namespace quorvel::platform::pulse {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

constexpr std::size_t kRate = 48000;
constexpr double kOwnHz = 440;
constexpr double kOtherHz = 1000;
constexpr double kAmplitude = 0.25;  // of full scale

std::vector<std::int16_t> tone(double hz, double seconds = 30) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t n = 0; n < out.size(); ++n) {
        out[n] =
            static_cast<std::int16_t>(kAmplitude * 32767 * std::sin(2 * M_PI * hz * static_cast<double>(n) / kRate));
    }
    return out;
}

// The amplitude of the `hz` component of `samples` (a whole number of its cycles long).
double amplitude_at(std::span<const float> samples, double hz) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        sum += static_cast<double>(samples[n]) * std::polar(1.0, -2 * M_PI * hz * static_cast<double>(n) / kRate);
    }
    return 2 * std::abs(sum) / static_cast<double>(samples.size());
}

// The tone's level in most of a stretch: the median over 100 ms blocks (whole periods of both
// tones), so that a short gap a loaded machine leaves in one block does not read as a change of
// level.
double steady_amplitude_at(std::span<const float> samples, double hz) {
    constexpr std::size_t kBlock = kRate / 10;
    std::vector<double> levels;
    for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
        levels.push_back(amplitude_at(samples.subspan(at, kBlock), hz));
    }
    if (levels.empty()) return amplitude_at(samples, hz);
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

// Collects what a recording delivers; the recording's thread appends, the test waits.
class Collected {
public:
    void append(const void* data, std::size_t bytes) {
        std::lock_guard guard(lock_);
        const auto* from = static_cast<const float*>(data);
        samples_.insert(samples_.end(), from, from + bytes / sizeof(float));
        arrived_.notify_all();
    }
    // The last second once `more` further samples have arrived; empty when they do not come in
    // time.
    std::vector<float> last_second_after(std::size_t more, std::chrono::milliseconds deadline = 10s) {
        std::unique_lock guard(lock_);
        const std::size_t until = std::max(samples_.size() + more, kRate);
        if (!arrived_.wait_for(guard, deadline, [&] { return samples_.size() >= until; })) return {};
        return {samples_.end() - kRate, samples_.end()};
    }
    std::size_t size() {
        std::lock_guard guard(lock_);
        return samples_.size();
    }
    // Everything from `from` on.
    std::vector<float> since(std::size_t from) {
        std::lock_guard guard(lock_);
        return {samples_.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples_.size())), samples_.end()};
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<float> samples_;
};

class Output final : public StreamOutput {
public:
    explicit Output(Collected& into) : into_(into) {}
    void on_sample_buffer(OutputType, const std::span<const AudioBufferView>* buffers) override {
        for (const auto& b : *buffers) into_.append(b.data, b.byte_size);
    }

private:
    Collected& into_;
};

// The errors a stream stopped with.
class Stops final : public StreamDelegate {
public:
    void did_stop_with_error(const std::string& error) override {
        std::lock_guard guard(lock_);
        errors_.push_back(error);
    }
    std::vector<std::string> errors() {
        std::lock_guard guard(lock_);
        return errors_;
    }

private:
    std::mutex lock_;
    std::vector<std::string> errors_;
};

// The longest run of samples quieter than a hundredth of full scale: a tone's zero crossings
// take a sample or two, a gap in it many.
std::size_t longest_quiet_run(std::span<const float> samples) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (float s : samples) {
        run = std::abs(s) < 0.01f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

class PulseOwnAudio : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override {
        if (stream) {
            EXPECT_TRUE(stream->stop_capture());
        }
        stream.reset();
        for (int pid : players) server.stop_playing(pid);
        server.stop();
    }

    // The default output as the system-audio source records it.
    // The backend is kept, as the app keeps it from its start: while it lives, no output
    // renders far ahead of what a capture can get. A test that made it already starts its
    // capture on it.
    void start_capture(bool exclude_own = true) {
        if (!capture) capture = pulse_system_audio();
        auto content = capture->shareable_content();
        ASSERT_TRUE(content) << content.error();
        SystemAudioStreamConfig config;
        config.excludes_current_process_audio = exclude_own;
        stream = capture->create_stream(content->outputs.front(), config);
        stream->set_delegate(stops);
        ASSERT_TRUE(stream->add_stream_output(std::make_shared<Output>(captured), OutputType::Audio));
        auto started = stream->start_capture();
        ASSERT_TRUE(started) << started.error();
    }

    int play(double hz, const std::string& options = "") {
        auto pid = server.start_playing_with(tone(hz), options);
        EXPECT_TRUE(pid) << pid.error();
        if (pid) players.push_back(*pid);
        return pid ? *pid : -1;
    }

    std::size_t inputs() const {
        auto listed = server.pactl("list short sink-inputs");
        return listed ? static_cast<std::size_t>(std::count(listed->begin(), listed->end(), '\n')) : 0;
    }

    // Waits until the last second captured carries the tone at `hz` over half of it at least.
    // A player is heard once its output renders it: up to 2 s after it starts on a null sink
    // that has just come, however short the latency asked of that sink meanwhile.
    bool heard(double hz) {
        return eventually([&] { return amplitude_at(captured.last_second_after(kRate / 4), hz) > kAmplitude / 2; },
                          15s);
    }

    // A second output beside the speakers, as a headset plugged in; its module's index.
    std::string add_headset() {
        auto headset = server.load("module-null-sink sink_name=quorvel_headset rate=48000 channels=2");
        EXPECT_TRUE(headset) << headset.error();
        return headset ? *headset : "";
    }

    // The backend's recordings of what other programs play, as the server lists them: whether
    // each is corked.
    std::vector<bool> recordings_corked() const {
        auto listed = server.pactl("list source-outputs");
        if (!listed) return {};
        std::vector<bool> corked;
        std::size_t at = 0;
        while ((at = listed->find("Source Output #", at)) != std::string::npos) {
            const std::size_t end = listed->find("Source Output #", at + 1);
            const std::string entry = listed->substr(at, end == std::string::npos ? end : end - at);
            if (entry.find("media.name = \"Quorvel system audio\"") != std::string::npos) {
                corked.push_back(entry.find("Corked: yes") != std::string::npos);
            }
            at = end;
        }
        return corked;
    }

    // The outputs whose monitors are recorded, by their sinks' names.
    std::string recorded_outputs() const {
        auto sources = server.pactl("list short sources");
        auto outputs = server.pactl("list short source-outputs");
        if (!sources || !outputs) return "";
        std::string names;
        std::istringstream recordings(*outputs);
        for (std::string line; std::getline(recordings, line);) {
            std::istringstream fields(line);
            std::string recording, source;
            fields >> recording >> source;
            std::istringstream listed(*sources);
            for (std::string entry; std::getline(listed, entry);) {
                std::istringstream columns(entry);
                std::string index, name;
                columns >> index >> name;
                if (index == source) names += name + " ";
            }
        }
        return names;
    }

    PulseServer server;
    Collected captured;
    std::shared_ptr<Stops> stops = std::make_shared<Stops>();
    SystemAudioCapturePtr capture;
    std::unique_ptr<SystemAudioStream> stream;
    std::vector<int> players;
};

std::string own_name() { return program_invocation_short_name; }

struct Marking {
    const char* name;
    std::string options;  // what the player's stream says about itself, and where it plays
    bool ours;
    friend void PrintTo(const Marking& m, std::ostream* out) { *out << m.name; }
};

class PulseOwnAudioMarked : public PulseOwnAudio, public ::testing::WithParamInterface<Marking> {};

TEST_P(PulseOwnAudioMarked, OwnToneIsLeftOutAndTheOtherKept) {
    if (GetParam().options.find("quorvel_headset") != std::string::npos) add_headset();
    start_capture();
    play(kOwnHz, GetParam().options);
    play(kOtherHz);
    ASSERT_TRUE(eventually([&] { return inputs() == 2; }, 10s));

    // Once the other program's tone is heard, a whole second of both tones.
    ASSERT_TRUE(heard(kOtherHz)) << "the other program's tone never arrived";
    const auto second = captured.last_second_after(kRate);
    ASSERT_FALSE(second.empty()) << "the capture stalled";
    const double other = amplitude_at(second, kOtherHz);
    const double own = amplitude_at(second, kOwnHz);
    EXPECT_GT(other, kAmplitude / 2) << "the other program's tone is kept";
    if (GetParam().ours) {
        EXPECT_LT(own, kAmplitude / 100) << "our tone is left out";
    } else {
        EXPECT_GT(own, kAmplitude / 2) << "a tone that is not ours is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Players, PulseOwnAudioMarked,
    ::testing::Values(
        Marking{"OurPid", "--property=application.process.id=" + std::to_string(::getpid()), true},
        // The page's sound played on an output that is not the default one.
        Marking{"OurPidOnTheHeadset",
                "--device=quorvel_headset --property=application.process.id=" + std::to_string(::getpid()), true},
        Marking{"AnotherProgramOnTheHeadset", "--device=quorvel_headset", false},
        // The web engine's sandboxed web process: a pid from its own namespace, our name.
        Marking{"OurWebProcess",
                "--property=application.process.id=2 --property=application.process.binary=WebKitWebProcess "
                "'--property=application.name=" +
                    own_name() + "'",
                true},
        Marking{"AnotherAppsWebProcess",
                "--property=application.process.id=2 --property=application.process.binary=WebKitWebProcess "
                "--property=application.name=someone-else",
                false},
        Marking{"OurNameInAnotherBinary", "'--property=application.name=" + own_name() + "'", false}),
    testing::case_name);

TEST_F(PulseOwnAudio, OwnToneIsKeptWhenTheConfigurationKeepsIt) {
    start_capture(false);
    play(kOwnHz, "--property=application.process.id=" + std::to_string(::getpid()));
    ASSERT_TRUE(eventually([&] { return inputs() == 1; }, 10s));
    ASSERT_TRUE(heard(kOwnHz));
    EXPECT_GT(amplitude_at(captured.last_second_after(kRate), kOwnHz), kAmplitude / 2);
}

TEST_F(PulseOwnAudio, InputsThatComeAndGoAreFollowed) {
    start_capture();
    // Nothing plays: silence still comes at the clock's pace.
    auto quiet = captured.last_second_after(kRate);
    ASSERT_FALSE(quiet.empty()) << "no silence while nothing plays";
    EXPECT_EQ(*std::max_element(quiet.begin(), quiet.end()), 0.0f);

    const int first = play(kOtherHz);
    ASSERT_TRUE(eventually([&] { return inputs() == 1; }, 10s));
    ASSERT_TRUE(heard(kOtherHz));
    EXPECT_GT(amplitude_at(captured.last_second_after(kRate), kOtherHz), kAmplitude / 2);

    server.stop_playing(first);
    ASSERT_TRUE(eventually([&] { return inputs() == 0; }, 10s));
    ASSERT_FALSE(captured.last_second_after(kRate / 2).empty());
    EXPECT_LT(amplitude_at(captured.last_second_after(kRate), kOtherHz), kAmplitude / 100)
        << "the tone went with its player";

    play(kOwnHz);
    ASSERT_TRUE(eventually([&] { return inputs() == 1; }, 10s));
    ASSERT_TRUE(heard(kOwnHz)) << "a new player is heard";
    EXPECT_GT(amplitude_at(captured.last_second_after(kRate), kOwnHz), kAmplitude / 2) << "a new player is heard";
}

// Setting up a recording of a playing program takes the server a while (PipeWire up to 200 ms
// on a busy machine), which the start of a capture would lose: the recordings stand from when
// the backend is made, corked, and a capture uncorks them. Between captures they are corked
// again, and a capture hears nothing of what the last one left unsent.
TEST_F(PulseOwnAudio, RecordingsStandCorkedBetweenCaptures) {
    capture = pulse_system_audio();
    const int call = play(kOtherHz);
    ASSERT_TRUE(eventually([&] { return recordings_corked() == std::vector<bool>{true}; }, 10s))
        << "a playing program's recording stands, corked, before any capture";

    start_capture();
    ASSERT_TRUE(heard(kOtherHz));
    EXPECT_EQ(recordings_corked(), std::vector<bool>{false}) << "the capture runs on it";
    ASSERT_TRUE(stream->stop_capture());
    stream.reset();
    EXPECT_TRUE(eventually([&] { return recordings_corked() == std::vector<bool>{true}; }, 10s))
        << "it is corked again, for the next capture";

    // The call ends while no capture runs.
    server.stop_playing(call);
    std::erase(players, call);
    ASSERT_TRUE(eventually([&] { return inputs() == 0; }, 10s));
    const std::size_t before = captured.size();
    start_capture();
    ASSERT_FALSE(captured.last_second_after(kRate).empty()) << "the second capture delivers";
    const auto second = captured.since(before);
    EXPECT_LT(*std::max_element(second.begin(), second.end()), 0.01f) << "nothing of the first capture's tone";

    // A program that starts playing during a capture is recorded at once, uncorked.
    play(kOwnHz);
    ASSERT_TRUE(heard(kOwnHz));
    EXPECT_EQ(recordings_corked(), std::vector<bool>{false});
}

// The standing recordings' connection ends with the server; a capture started after the server
// came back makes its own, and leaves them standing for the next one.
TEST_F(PulseOwnAudio, CaptureAfterTheServerRestartedWhileIdle) {
    capture = pulse_system_audio();
    server.stop();
    ASSERT_TRUE(server.start());
    play(kOtherHz);
    ASSERT_TRUE(eventually([&] { return inputs() == 1; }, 10s));
    start_capture();
    ASSERT_TRUE(heard(kOtherHz)) << "the capture records the server that came back";
    EXPECT_EQ(stops->errors(), std::vector<std::string>{});
    ASSERT_TRUE(stream->stop_capture());
    stream.reset();
    EXPECT_TRUE(eventually([&] { return recordings_corked() == std::vector<bool>{true}; }, 10s))
        << "its recordings stand for the next capture";
}

// A player moved from one output to another while the capture runs, and the output it was on
// then removed: a headset plugged in mid-call that the call moves to, or one unplugged after the
// call moved back to the speakers.
struct Move {
    const char* name;
    bool starts_on_headset;  // the headset is there from the start and the player starts on it
    friend void PrintTo(const Move& m, std::ostream* out) { *out << m.name; }
};

class PulseOutputsMove : public PulseOwnAudio, public ::testing::WithParamInterface<Move> {};

TEST_P(PulseOutputsMove, ToneGoesOnWithAtMostOneFragmentsGap) {
    const bool on_headset = GetParam().starts_on_headset;
    std::string headset = on_headset ? add_headset() : "";
    start_capture();
    // A call's player: it asks for 100 ms of latency.
    play(kOtherHz, std::string("--latency-msec=100") + (on_headset ? " --device=quorvel_headset" : ""));
    ASSERT_TRUE(eventually([&] { return inputs() == 1; }, 10s));
    ASSERT_TRUE(heard(kOtherHz)) << "the tone plays";

    if (!on_headset) {
        headset = add_headset();
        // On PulseAudio the headset renders ahead as far as its players allow until the backend's
        // request stands on it, and a new null sink follows that request from its second block
        // on; a call moved to it a moment later finds both done.
        ASSERT_TRUE(server.pipewire() ||
                    eventually([&] { return recorded_outputs().find("quorvel_headset") != std::string::npos; }, 10s));
        auto rendering = server.wait_until_rendering("quorvel_headset");
        ASSERT_TRUE(rendering) << rendering.error();
    }
    ASSERT_FALSE(headset.empty());
    const std::size_t before_move = captured.size();
    auto listed = server.pactl("list short sink-inputs");
    ASSERT_TRUE(listed) << listed.error();
    const std::string input = listed->substr(0, listed->find('\t'));
    ASSERT_TRUE(server.pactl("move-sink-input " + input + (on_headset ? " quorvel_speakers" : " quorvel_headset")));
    if (on_headset) {
        ASSERT_TRUE(server.unload(headset));
    } else {
        ASSERT_TRUE(server.unload_first("module-null-sink")) << "the speakers go";
    }
    // A second and a half after the move, all of it checked.
    ASSERT_FALSE(captured.last_second_after(kRate * 3 / 2).empty()) << "the capture stalled";
    const auto after = captured.since(before_move);
    const std::size_t gap = longest_quiet_run(after);
    std::printf("%s, %s: longest gap in the tone across the move and the removal: %.1f ms\n",
                server.pipewire() ? "PipeWire" : "PulseAudio", GetParam().name, 1000.0 * gap / kRate);
    // PipeWire's recording of the stream follows it to the new output. PulseAudio's ends with
    // the move and the stream is recorded again on the new output: what the old recording had
    // not sent yet and what the new output renders before the new recording stands are not
    // recorded, each at most one of the recording's short fragments, and the margin the sum
    // holds bridges the new recording's start.
    const std::size_t chunk = kRate * kFragmentUsec / 1'000'000;
    EXPECT_LE(gap, chunk) << "at most one chunk's gap";
    // Block by block: a few samples lost at the move shift the tone's phase, which one transform
    // over the whole second would read as a lower level.
    EXPECT_GT(steady_amplitude_at(captured.last_second_after(0), kOtherHz), kAmplitude / 2) << "the tone goes on";
    EXPECT_EQ(stops->errors(), std::vector<std::string>{}) << "the capture goes on";
}

INSTANTIATE_TEST_SUITE_P(Outputs, PulseOutputsMove,
                         ::testing::Values(Move{"ToAHeadsetPluggedInThenTheSpeakersRemoved", false},
                                           Move{"BackToTheSpeakersThenTheHeadsetUnplugged", true}),
                         testing::case_name);

// What the listener has set: the player's stream or the whole output turned down or muted.
// A player's volume and mute are kept, as the speakers' monitor keeps them. The output's own
// volume and mute are left out: they set how loud the room hears the call, not what was said,
// and a sound card with a hardware mixer leaves its monitor unchanged by them as well.
struct LevelChange {
    enum Expect { kAsMonitor, kSilent, kAsBefore };
    const char* name;
    std::string pactl;  // run once the tone plays; "" for none. INPUT stands for the player's stream
    Expect expect;
    friend void PrintTo(const LevelChange& c, std::ostream* out) { *out << c.name; }
};

class PulseOwnAudioLevel : public PulseOwnAudio, public ::testing::WithParamInterface<LevelChange> {};

TEST_P(PulseOwnAudioLevel, ToneThroughTheMixFollowsThePlayersLevelOnly) {
    // The sink's plain monitor beside the mix, recording the same tone at the same time.
    auto loop = PulseMainLoop::connect();
    ASSERT_TRUE(loop) << loop.error();
    std::string monitor;
    {
        auto guard = (*loop)->lock();
        auto sinks = query_sinks(**loop);
        ASSERT_TRUE(sinks) << sinks.error();
        monitor = sinks->front().monitor_source;
    }
    Collected plain;
    const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, kRate, 1};
    auto record = PulseRecordStream::open(
        *loop, monitor, sample, [&](const void* data, std::size_t bytes) { plain.append(data, bytes); },
        [](const std::string&) {});
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE((*record)->start());
    start_capture();

    play(kOtherHz);
    ASSERT_TRUE(eventually([&] { return inputs() == 1; }, 10s));
    ASSERT_TRUE(heard(kOtherHz));
    const double before = steady_amplitude_at(captured.last_second_after(kRate), kOtherHz);
    if (std::string change = GetParam().pactl; !change.empty()) {
        if (const auto at = change.find("INPUT"); at != std::string::npos) {
            auto listed = server.pactl("list short sink-inputs");
            ASSERT_TRUE(listed) << listed.error();
            change.replace(at, 5, listed->substr(0, listed->find('\t')));
        }
        ASSERT_TRUE(server.pactl(change)) << change;
    }
    // Half a second for the change to reach both recordings, then a second of both.
    ASSERT_FALSE(captured.last_second_after(kRate / 2).empty());
    ASSERT_FALSE(plain.last_second_after(kRate).empty());
    const double mixed = steady_amplitude_at(captured.last_second_after(kRate), kOtherHz);
    const double monitored = steady_amplitude_at(plain.last_second_after(0), kOtherHz);
    std::printf("%s, %s: tone of amplitude %.3f: %.4f through the mix (%.4f before), %.4f through the monitor\n",
                server.pipewire() ? "PipeWire" : "PulseAudio", GetParam().name, kAmplitude, mixed, before, monitored);
    EXPECT_GT(before, kAmplitude / 2);
    switch (GetParam().expect) {
        case LevelChange::kAsMonitor:
            EXPECT_GT(monitored, kAmplitude / 20);
            EXPECT_NEAR(mixed / monitored, 1.0, 0.02);
            break;
        case LevelChange::kSilent:
            EXPECT_LT(monitored, kAmplitude / 100);
            EXPECT_LT(mixed, kAmplitude / 100);
            break;
        case LevelChange::kAsBefore:
            EXPECT_LT(monitored, before / 2) << "the output's change did not take";
            EXPECT_NEAR(mixed / before, 1.0, 0.02);
            break;
    }
    EXPECT_TRUE((*record)->stop());
}

INSTANTIATE_TEST_SUITE_P(
    Listener, PulseOwnAudioLevel,
    ::testing::Values(LevelChange{"AsPlayed", "", LevelChange::kAsMonitor},
                      LevelChange{"PlayerTurnedDown", "set-sink-input-volume INPUT 50%", LevelChange::kAsMonitor},
                      LevelChange{"PlayerMuted", "set-sink-input-mute INPUT 1", LevelChange::kSilent},
                      LevelChange{"OutputTurnedDown", "set-sink-volume @DEFAULT_SINK@ 50%", LevelChange::kAsBefore},
                      LevelChange{"OutputMuted", "set-sink-mute @DEFAULT_SINK@ 1", LevelChange::kAsBefore}),
    testing::case_name);

}  // namespace
}  // namespace quorvel::platform::pulse
