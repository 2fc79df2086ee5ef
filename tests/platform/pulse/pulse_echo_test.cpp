// Echo cancellation on a real sound server: the candidate's speech plays on the speakers and
// comes back into the microphone through a room, and the interviewer's stream that the
// streaming task receives is measured. Every session runs through start_capture on the
// program's own backends.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/capture_backends.hpp"
#include "app/start_capture_args.hpp"
#include "audio/capture_session.hpp"
#include "audio/session_state.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/log_capture.hpp"
#include "platform/pulse/pulse_server.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kBlock = 160;  // what the room writes every 10 ms, at 16 kHz

// What each speaker's streaming task received, as the proxy would.
struct Received {
    std::mutex lock;
    std::map<std::string, Samples> by_speaker;

    StreamingTask task() {
        return [this](StreamInputs in) -> boost::asio::awaitable<Result<void>> {
            const std::string speaker(in.speaker);
            // The queue closes once the session's sources have ended.
            while (auto chunk = co_await in.queue.receive()) {
                std::lock_guard guard(lock);
                auto& samples = by_speaker[speaker];
                for (std::size_t i = 0; i + 1 < chunk->size(); i += 2) {
                    samples.push_back(static_cast<std::int16_t>((*chunk)[i] | ((*chunk)[i + 1] << 8)));
                }
            }
            co_return Result<void>{};
        };
    }
    Samples of(const std::string& speaker) {
        std::lock_guard guard(lock);
        return by_speaker[speaker];
    }
};

Result<Samples> read_raw(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("cannot read " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    Samples out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Speech from espeak-ng: the wav file's path.
Result<std::string> speak(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string wav = dir + "/" + name + ".wav";
    if (auto made = run_command("espeak-ng -w '" + wav + "' '" + text + "'"); !made) return made.failure();
    return wav;
}

// A wav file at `rate`, mono, band-limited as a call's audio is.
Result<Samples> converted(const Result<std::string>& wav, int rate) {
    if (!wav) return wav.failure();
    const std::string raw = wav.value() + "-" + std::to_string(rate) + ".raw";
    if (auto made = run_command("sox '" + wav.value() + "' -r " + std::to_string(rate) +
                                " -c 1 -b 16 -e signed-integer -t raw '" + raw + "' lowpass 7000");
        !made) {
        return made.failure();
    }
    return read_raw(raw);
}

// A short room: the direct path 10 dB down, then a few reflections, `delay_ms` late.
Samples echo_of(const Samples& far16, int delay_ms) {
    struct Tap {
        std::size_t at;
        double gain;
    };
    const Tap taps[] = {{0, 1.0}, {40, 0.6}, {85, -0.4}, {176, 0.3}, {272, -0.2}, {464, 0.12}, {688, 0.08}};
    const double level = std::pow(10.0, -10.0 / 20.0);
    const std::size_t delay = static_cast<std::size_t>(delay_ms) * kRate / 1000;
    Samples out(far16.size() + delay + 700, 0);
    for (std::size_t i = 0; i < far16.size(); ++i) {
        for (const auto& tap : taps) {
            const double v = out[i + delay + tap.at] + level * tap.gain * far16[i];
            out[i + delay + tap.at] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
    }
    return out;
}

// A room is physics: its sound and its echo do not wait for a busy machine. Where the system
// lets it, the room's threads and its player run at real-time priority, so that a loaded machine
// delays the program under test and the sound server (as on a desktop, where the server runs at
// real-time priority too), never the echo against what played. Without that right the room runs
// as it is, and load can put an echo ahead of its own sound.
class RoomPriority {
public:
    RoomPriority() {
        sched_param param{};
        param.sched_priority = 20;
        raised_ = ::pthread_getschedparam(::pthread_self(), &policy_, &old_) == 0 &&
                  ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
    }
    ~RoomPriority() {
        if (raised_) ::pthread_setschedparam(::pthread_self(), policy_, &old_);
    }
    RoomPriority(const RoomPriority&) = delete;
    RoomPriority& operator=(const RoomPriority&) = delete;

    // What runs a command at the room's priority, where it may.
    static std::string command_prefix() { return run_command("chrt -f 20 true") ? "chrt -f 20 " : ""; }

private:
    int policy_ = SCHED_OTHER;
    sched_param old_{};
    bool raised_ = false;
};

// Plays the far end on the speakers and feeds the microphone, both in real time, block by
// block, so that the two stay on one clock as a room keeps them.
class Room {
public:
    explicit Room(const PulseServer& server) : server_(server) { ::signal(SIGPIPE, SIG_IGN); }
    ~Room() { stop_player(); }

    Result<void> start_player() {
        player_ = ::popen(("env PULSE_SERVER='" + server_.address() + "' " + RoomPriority::command_prefix() +
                           "pacat --playback --raw --device=quorvel_speakers --format=s16le --rate=48000"
                           " --channels=1 --latency-msec=10 --property=application.name=Call")
                              .c_str(),
                          "w");
        if (!player_) return fail("cannot start the player");
        return {};
    }
    void stop_player() {
        if (player_) ::pclose(player_);
        player_ = nullptr;
    }

    // Hands the player all of `far48` at once, so that it plays on the output's own clock
    // without a gap, and feeds the microphone `mic16` in real time, 10 ms at a time (the pace
    // is the room's clock, not a wait for anything). Both start together.
    Result<void> run(const Samples& far48, const Samples& mic16) {
        const int fd = ::open((server_.dir() + "/mic.pipe").c_str(), O_WRONLY);
        if (fd < 0) return fail("cannot open the microphone FIFO");
        std::thread far_writer;
        if (player_ && !far48.empty()) {
            far_writer = std::thread([this, &far48] {
                const RoomPriority priority;
                std::fwrite(far48.data(), 2, far48.size(), player_);
                std::fflush(player_);
            });
        }
        Result<void> outcome;
        const RoomPriority priority;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < mic16.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, mic16.size() - at);
            if (::write(fd, mic16.data() + at, n * 2) != static_cast<ssize_t>(n * 2)) {
                outcome = fail("cannot write to the microphone FIFO");
                break;
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
        if (far_writer.joinable()) far_writer.join();
        return outcome;
    }

private:
    const PulseServer& server_;
    FILE* player_ = nullptr;
};

double energy(const Samples& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < std::min(to, s.size()); ++i) sum += double(s[i]) * s[i];
    return sum;
}

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-12)); }

// Where `marker` (loud, first in the signal) begins in `got`: the offset of `got` to what
// was fed.
std::optional<std::ptrdiff_t> offset_of_first_sound(const Samples& fed, const Samples& got) {
    auto loud = [](std::int16_t s) { return std::abs(int{s}) > 8000; };
    auto a = std::find_if(fed.begin(), fed.end(), loud);
    auto b = std::find_if(got.begin(), got.end(), loud);
    if (a == fed.end() || b == got.end()) return std::nullopt;
    return (b - got.begin()) - (a - fed.begin());
}

Samples click(std::size_t at, std::size_t total) {
    Samples s(total, 0);
    for (std::size_t i = 0; i < 400 && at + i < total; ++i) {
        s[at + i] = static_cast<std::int16_t>(20000 * std::sin(2 * M_PI * 1000.0 * double(i) / kRate));
    }
    return s;
}

class PulseEcho : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override {
        if (IS_RECORDING.load()) (void)stop_capture();
        server.stop();
    }

    Result<std::string> start(const std::string& mode) {
        auto deps = app::capture_deps();
        deps.runtime = &runtime;
        deps.streaming_task = received.task();
        nlohmann::json config = nlohmann::json::object();
        if (!mode.empty()) config["echoCancellation"] = mode;
        auto request = app::decode_start_capture_args({{"interviewId", 1}, {"config", config}}, deps.defaults);
        if (!request) return request.failure();
        auto started = start_capture(app, *request, deps);
        if (!started) return started;
        if (!app->wait_for("mic-started") || !app->wait_for("system-audio-started")) {
            return fail("the sources did not start");
        }
        return started;
    }

    // Ends the session and waits until both streams have had everything.
    void finish() {
        ASSERT_TRUE(stop_capture());
        ASSERT_TRUE(app->wait_for("capture-stopped", 1, 15s));
    }

    PulseServer server;
    LogCapture log;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    Received received;
    runtime::Runtime runtime{2, 2};
};

TEST_F(PulseEcho, CandidateOnTheSpeakersIsCancelledAndTheInterviewerKept) {
    const auto dir = server.dir();
    const auto candidate = speak(dir, "candidate",
                                 "I have been a software engineer for six years. Most of that time I built payment "
                                 "systems in a small team.");
    auto far16 = converted(candidate, 16000);
    auto far48 = converted(candidate, 48000);  // the same speech, as the output plays it
    auto near16 = converted(speak(dir, "interviewer", "Tell me about a project you are proud of."), 16000);
    ASSERT_TRUE(far16 && far48 && near16);

    // The timeline: a click on the microphone marks the start; the candidate speaks from
    // 0.5 s; the interviewer alone after the candidate's last echo.
    const std::size_t far_start = kRate / 2;
    Samples far_line(far_start * 3, 0);
    far_line.insert(far_line.end(), far48->begin(), far48->end());
    const auto echo = echo_of(*far16, 60);
    const std::size_t near_start = far_start + echo.size() + kRate / 2;
    Samples mic = click(kRate / 10, near_start + near16->size() + kRate / 2);
    for (std::size_t i = 0; i < echo.size(); ++i) mic[far_start + i] = echo[i];
    for (std::size_t i = 0; i < near16->size(); ++i) mic[near_start + i] = (*near16)[i];

    ASSERT_TRUE(start("auto"));
    EXPECT_TRUE(eventually([&] { return log.contains("Echo cancellation on: \"auto\": the output "); }));
    Room room(server);
    ASSERT_TRUE(room.start_player());
    // The player has asked for short blocks, but an idle null sink is still playing out the
    // long block it rendered before (up to 2 s): what the player wrote meanwhile would play that
    // much after the room has put its echo on the microphone, an echo ahead of its own sound.
    ASSERT_TRUE(server.wait_until_rendering("quorvel_speakers"));
    ASSERT_TRUE(room.run(far_line, mic));
    room.stop_player();
    finish();

    const auto got = received.of("interviewer");
    auto offset = offset_of_first_sound(mic, got);
    ASSERT_TRUE(offset) << "the click never arrived";
    auto shifted = [&](std::size_t fed_index) { return static_cast<std::size_t>(std::ptrdiff_t(fed_index) + *offset); };

    // Echo return loss enhancement on the candidate alone, after 2 s to converge.
    const std::size_t from = far_start + 2 * kRate;
    const std::size_t to = far_start + far16->size();
    ASSERT_GT(to, from + kRate) << "the candidate's speech is too short to measure";
    const double erle = db(energy(mic, from, to) / energy(got, shifted(from), shifted(to)));
    // The interviewer alone: as loud as spoken.
    const double near_change = db(energy(got, shifted(near_start), shifted(near_start + near16->size())) /
                                  energy(mic, near_start, near_start + near16->size()));
    std::printf("%s: echo return loss enhancement %.1f dB; the interviewer alone %+.2f dB\n",
                server.pipewire() ? "PipeWire" : "PulseAudio", erle, near_change);
    EXPECT_GE(erle, 20.0);
    EXPECT_LE(std::abs(near_change), 3.0);
}

// The microphone's samples exactly as converted: the setting says "off", or the output is
// headphones, while the candidate speaks on it. PipeWire's graph stays at the microphone's
// 16 kHz in long cycles, so that what the program is handed is what was fed: a graph following
// the 48 kHz output resamples the pipe source, and short cycles missed on a busy machine drop
// blocks of it before the program sees them.
struct ExactCase {
    const char* name;
    const char* mode;
    const char* output;  // a null sink's properties to make it the default, or nothing
    const char* line;
};

class UntouchedMicrophone : public PulseEcho, public ::testing::WithParamInterface<ExactCase> {
protected:
    void SetUp() override { ASSERT_TRUE(server.start(PulseServer::Graph::fixed_16k)); }
};

TEST_P(UntouchedMicrophone, ArrivesSampleForSample) {
    const auto& c = GetParam();
    if (*c.output) {
        ASSERT_TRUE(server.load(std::string("module-null-sink sink_name=worn rate=48000 channels=2 sink_properties=") +
                                c.output));
        ASSERT_TRUE(server.pactl("set-default-sink worn"));
    }
    ASSERT_TRUE(start(c.mode));
    ASSERT_TRUE(eventually([&] { return log.contains("Echo cancellation"); }));
    EXPECT_TRUE(log.contains(c.line)) << [&] {
        std::string all;
        for (const auto& line : log.lines()) all += line;
        return all;
    }();

    // Speech on the output the whole time the ramp goes in.
    auto far48 = converted(speak(server.dir(), "candidate", "I have been a software engineer for six years."), 48000);
    ASSERT_TRUE(far48);
    Samples far_line(far48->begin(), far48->end());
    Samples ramp(2 * kRate);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(1 + (i * 7) % 30000);
    Room room(server);
    ASSERT_TRUE(room.start_player());
    // The ramp after 0.3 s of silence, then silence again that carries the last of it out.
    Samples mic(kRate * 3 / 10, 0);
    mic.insert(mic.end(), ramp.begin(), ramp.end());
    mic.insert(mic.end(), kRate / 5, 0);
    ASSERT_TRUE(room.run(far_line, mic));
    room.stop_player();
    finish();

    const auto got = received.of("interviewer");
    const auto begin = std::find_if(got.begin(), got.end(), [](std::int16_t s) { return s != 0; });
    const auto end = std::find_if(got.rbegin(), got.rend(), [](std::int16_t s) { return s != 0; }).base();
    EXPECT_EQ(Samples(begin, begin < end ? end : begin), ramp);
}

INSTANTIATE_TEST_SUITE_P(Cases, UntouchedMicrophone,
                         ::testing::Values(ExactCase{"Off", "off", "",
                                                     "Echo cancellation off: the session's setting is \"off\""},
                                           // The name the output shows differs between the servers.
                                           ExactCase{"AutoOnHeadphones", "", "device.form_factor=headphone",
                                                     " is headphones (form factor headphone)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The far end plays, its output goes away, and it plays again on another output, while the
// microphone goes on: the samples between two clicks all arrive, none twice.
TEST_F(PulseEcho, FarEndThatStopsAndComesBackCostsNoMicrophoneAudio) {
    auto first = server.load("module-null-sink sink_name=first rate=48000 channels=2");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(server.pactl("set-default-sink first"));
    // Cancelling while the far end plays; the clicks come while it is quiet (the far end starts
    // once the first click has come through, and is silent long before the second), where
    // nothing is changed, so that their distance is exact.
    ASSERT_TRUE(start("auto"));
    auto far48 = converted(speak(server.dir(), "candidate", "I have been a software engineer for six years."), 48000);
    ASSERT_TRUE(far48);

    const std::size_t span = 10 * kRate;
    Samples mic = click(kRate / 10, span);
    const auto last = click(span - kRate / 2, span);
    // A quiet hum between the clicks: every sample has something to lose.
    for (std::size_t i = kRate / 5; i < span - kRate; ++i) {
        mic[i] = static_cast<std::int16_t>(300 * std::sin(2 * M_PI * 220.0 * double(i) / kRate));
    }
    for (std::size_t i = span - kRate / 2; i < span; ++i) mic[i] = last[i];

    Room room(server);
    Result<void> fed = fail("not run");
    std::thread feeder([&] { fed = room.run({}, mic); });
    EXPECT_TRUE(eventually(
        [&] {
            const auto got = received.of("interviewer");
            return std::any_of(got.begin(), got.end(), [](std::int16_t s) { return std::abs(int{s}) > 4000; });
        },
        10s));
    auto player = server.start_playing_with(*far48, "--device=first");
    ASSERT_TRUE(player);
    EXPECT_TRUE(eventually([&] { return received.of("candidate").size() > kRate; }, 10s));
    // The output goes with the player on it: the far end falls silent while the capture runs on.
    ASSERT_TRUE(server.unload(*first));
    server.stop_playing(*player);
    const auto before = received.of("candidate").size();
    auto again = server.start_playing(Samples(24000, 6000));
    ASSERT_TRUE(again);
    EXPECT_TRUE(eventually([&] { return received.of("candidate").size() > before + kRate / 4; }, 10s));
    feeder.join();
    ASSERT_TRUE(fed) << fed.error();
    server.stop_playing(*again);
    finish();

    const auto got = received.of("interviewer");
    auto loud = [](std::int16_t s) { return std::abs(int{s}) > 4000; };
    const auto first_click = std::find_if(got.begin(), got.end(), loud);
    ASSERT_NE(first_click, got.end());
    // Past the first click's own tail: on PipeWire the first click has come back longer than it
    // went in (loud samples 450 past its start, as the output starts playing beside it).
    const auto second_click = std::find_if(first_click + kRate / 10, got.end(), loud);
    ASSERT_NE(second_click, got.end()) << "the second click never arrived";
    const auto fed_gap = std::ptrdiff_t(span - kRate / 2 - kRate / 10);
    if (server.pipewire()) {
        // PipeWire's graph switches rate as the output starts and stops playing and resamples
        // the pipe source across the switch, and when the output that drives the graph goes
        // away the pipe source is re-clocked: the count between the clicks moves by up to one
        // graph cycle either way whatever the program does (with "off" too, by -288 to +277
        // samples; a fixed 16 kHz graph adds two whole cycles instead). On a busy machine its
        // pipe source also loses a 64-sample block for each short cycle missed (480 samples
        // seen). Just under one of the microphone's 40 ms chunks: a chunk the program lost
        // would still show.
        EXPECT_GE(second_click - first_click, fed_gap - 600);
        EXPECT_LE(second_click - first_click, fed_gap + kRate / 10);
    } else {
        EXPECT_EQ(second_click - first_click, fed_gap);
    }
}

}  // namespace
}  // namespace quorvel::audio
