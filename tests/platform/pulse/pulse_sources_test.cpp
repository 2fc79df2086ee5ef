// Both sources against a real sound server: known signals in through the pipe source and the
// null sink, chunks out of the queues, and the server's bad days.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/capture_session.hpp"
#include "audio/devices.hpp"
#include "audio/mic_source.hpp"
#include "audio/session_state.hpp"
#include "audio/system_audio_source.hpp"
#include "fakes/await.hpp"
#include "fakes/case_name.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/scripted_streams.hpp"
#include "platform/pulse/pulse_audio_host.hpp"
#include "platform/pulse/pulse_server.hpp"
#include "platform/pulse/pulse_system_audio.hpp"
#include "platform/wav/wav_backends.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {
namespace {

using namespace quorvel::testing;
using namespace std::chrono_literals;

std::vector<std::int16_t> samples_of(const AudioChunk& chunk) {
    std::vector<std::int16_t> out(chunk.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
    }
    return out;
}

// Takes chunks from `rx` until `enough` holds for what has arrived, or the queue closes. The
// receiver waits on `io` from its first wait on, so `io` must outlive it.
template <class Enough>
std::vector<AudioChunk> collect(boost::asio::io_context& io, AudioReceiver& rx, Enough enough,
                                std::chrono::milliseconds deadline = 15s) {
    auto task = [&]() -> boost::asio::awaitable<std::vector<AudioChunk>> {
        std::vector<AudioChunk> chunks;
        while (!enough(chunks)) {
            auto chunk = co_await rx.receive();
            if (!chunk) break;
            chunks.push_back(std::move(*chunk));
        }
        co_return chunks;
    };
    return run_for(io, task(), deadline);
}

// The samples of a tone's chunk that carry it: all but those in quiet runs longer than a
// millisecond. A sine is quiet near its zero crossings for a sample or so; a gap is longer.
std::size_t audible_samples(const std::vector<std::int16_t>& samples) {
    constexpr std::size_t kLongestCrossing = 16;
    std::size_t audible = samples.size();
    std::size_t run = 0;
    for (std::size_t n = 0; n <= samples.size(); ++n) {
        if (n < samples.size() && std::abs(samples[n]) <= 100) {
            ++run;
            continue;
        }
        if (run > kLongestCrossing) audible -= run;
        run = 0;
    }
    return audible;
}

std::size_t nonzero_samples(const std::vector<AudioChunk>& chunks) {
    std::size_t n = 0;
    for (const auto& chunk : chunks) {
        for (auto s : samples_of(chunk)) n += s != 0;
    }
    return n;
}

class PulseSources : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto id = begin_session();
        ASSERT_TRUE(id);
        session = *id;
    }
    void TearDown() override {
        end_session(session);
        if (mic_thread.joinable()) mic_thread.join();
        if (system_started) {
            EXPECT_TRUE(eventually([&] { return system_done.load(); }, 10s));
        }
        server.stop();
    }

    AudioReceiver start_mic(std::size_t capacity = kAudioQueueCapacity) {
        auto [tx, rx] = std::move(make_audio_queue(capacity).value());
        mic_thread = std::thread([tx = std::move(tx), this]() mutable {
            mic_thread_body(std::move(tx), app, platform::pulse::pulse_audio_hosts(), session);
        });
        return std::move(rx);
    }

    // On `capture` when given, as the app makes it once when it starts; on a new one otherwise.
    AudioReceiver start_system_audio(platform::SystemAudioCapturePtr capture = nullptr) {
        auto [tx, rx] = std::move(make_audio_queue().value());
        SystemAudioDeps deps{capture ? std::move(capture) : platform::pulse::pulse_system_audio(),
                             platform::granted_screen_access(), &runtime.blocking_pool(), session};
        system_started = true;
        runtime.spawn([](AudioSender tx, platform::AppHandlePtr app, SystemAudioDeps deps,
                         std::atomic<bool>* done) -> boost::asio::awaitable<void> {
            co_await system_audio_task(std::move(tx), std::move(app), std::move(deps));
            done->store(true);
        }(std::move(tx), app, deps, &system_done));
        return std::move(rx);
    }

    boost::asio::io_context io;  // where the tests wait for chunks; outlives every receiver
    PulseServer server;
    SessionId session = 0;
    LogCapture log;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::thread mic_thread;
    bool system_started = false;
    std::atomic<bool> system_done{false};
    runtime::Runtime runtime{2, 2};
};

TEST_F(PulseSources, SixteenKilohertzRampArrivesSampleForSample) {
    auto rx = start_mic();
    ASSERT_TRUE(app->wait_for("mic-started"));
    EXPECT_EQ(app->events_named("mic-started")[0].payload.dump(), R"({"device":"Microphone"})");
    EXPECT_EQ(log.count_message("Mic device: Microphone"), 1u);
    EXPECT_EQ(log.count_message("Mic config: 16000Hz 1ch I16"), 1u);

    std::vector<std::int16_t> ramp(16000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i + 1);
    ASSERT_TRUE(server.feed_mic(ramp));
    // PipeWire's pipe source passes its last quantum on only once more input follows.
    ASSERT_TRUE(server.feed_mic(std::vector<std::int16_t>(3200, 0)));

    auto chunks = collect(io, rx, [&](const auto& got) { return nonzero_samples(got) >= ramp.size(); });
    std::vector<std::int16_t> received;
    for (const auto& chunk : chunks) {
        ASSERT_EQ(chunk.size() % 2, 0u);
        auto s = samples_of(chunk);
        received.insert(received.end(), s.begin(), s.end());
    }
    EXPECT_GT(chunks.size(), 1u) << "one chunk per fragment, not one for everything";
    // PipeWire's pipe source records silence while its FIFO is empty: the ramp sits between.
    const auto begin = std::find_if(received.begin(), received.end(), [](std::int16_t s) { return s != 0; });
    const auto end = std::find_if(received.rbegin(), received.rend(), [](std::int16_t s) { return s != 0; }).base();
    EXPECT_EQ(std::vector<std::int16_t>(begin, begin < end ? end : begin), ramp);
    EXPECT_EQ(app->count("capture-warning"), 0u);
}

TEST_F(PulseSources, PlayedAudioArrivesDecimatedByThree) {
    auto rx = start_system_audio();
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    EXPECT_EQ(app->events_named("system-audio-started")[0].payload.dump(), R"({"channels":1,"sampleRate":48000})");

    // The monitor hands a 16-bit k over as k / 32768 and the conversion scales by 32767 and
    // truncates, so k arrives as k - 1: the ramp 2, 3, ... arrives as n + 1. PipeWire mixes the
    // mono ramp up to the stereo sink and back down with a gain of sqrt(2) (the ramp stays
    // below full scale even so), so there a step is the gain's multiple, give or take the
    // truncation.
    constexpr std::size_t kPlayed = 20000;
    const double gain = server.pipewire() ? std::sqrt(2.0) : 1.0;
    const int slack = server.pipewire() ? 1 : 0;
    std::vector<std::int16_t> ramp(kPlayed);
    for (std::size_t n = 0; n < kPlayed; ++n) ramp[n] = static_cast<std::int16_t>(n + 2);
    ASSERT_TRUE(server.play(ramp));

    // The idle null sink delivers silence, so a silent chunk after the ramp means it is all in.
    auto chunks = collect(io, rx, [&](const std::vector<AudioChunk>& got) {
        if (got.empty() || nonzero_samples(got) == 0) return false;
        auto last = samples_of(got.back());
        return std::all_of(last.begin(), last.end(), [](std::int16_t s) { return s == 0; });
    });
    // A stream that joins a running sink is mixed into audio the sink had already rendered,
    // and the monitor had already recorded that: the first fragment of the ramp may be missing.
    // From the first sample that arrives, nothing is.
    int previous = 0;
    int first = 0;
    for (const auto& chunk : chunks) {
        auto s = samples_of(chunk);
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == 0) continue;
            if (first == 0) first = s[i];
            if (i > 0 && s[i - 1] != 0) {
                // Within one buffer every third played sample is kept.
                ASSERT_NEAR(s[i] - s[i - 1], 3 * gain, slack) << "at " << i;
            } else if (previous != 0) {
                // A buffer of N samples keeps floor(N / 3): a boundary loses at most two more.
                ASSERT_GE(s[i] - previous, gain - slack);
                ASSERT_LE(s[i] - previous, 5 * gain + slack);
            }
            previous = s[i];
        }
    }
    EXPECT_LE(first, 48000 / 10 * gain);
    EXPECT_GE(previous, (static_cast<int>(kPlayed) - 4) * gain - slack);
}

// The program playing when the capture starts, by how much buffering its stream asked for.
// A call's player asks for little latency, so that what the other side says is heard at once;
// a music player may buffer seconds, and a PulseAudio sink renders as far ahead as its players
// let it, unless a stream asks for less.
// It may play on an output that is not the default one: a call program's own speaker setting.
struct PlayerCase {
    const char* name;
    const char* pacat_options;
    const char* output = "quorvel_speakers";
};
void PrintTo(const PlayerCase& c, std::ostream* os) { *os << c.name; }

class TonePlayingAtTheStart : public PulseSources, public ::testing::WithParamInterface<PlayerCase> {};

TEST_P(TonePlayingAtTheStart, ArrivesFromTheStart) {
    const PlayerCase& player_case = GetParam();
    std::vector<std::int16_t> tone(48000 * 12);
    for (std::size_t n = 0; n < tone.size(); ++n) {
        tone[n] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(n) / 48000));
    }
    const std::string output = player_case.output;
    if (output != "quorvel_speakers") {
        auto headset = server.load("module-null-sink sink_name=" + output + " rate=48000 channels=2");
        ASSERT_TRUE(headset) << headset.error();
    }
    // The app makes its capture when it starts, well before the page starts a session.
    auto capture = platform::pulse::pulse_system_audio();
    auto player = server.start_playing_with(tone, std::string(player_case.pacat_options) + " --device=" + output);
    ASSERT_TRUE(player) << player.error();
    auto heard = server.wait_until_heard(output);
    ASSERT_TRUE(heard) << heard.error();

    const auto start = std::chrono::steady_clock::now();
    auto rx = start_system_audio(capture);
    constexpr auto kWindow = 5s;
    struct Arrival {
        std::chrono::steady_clock::duration at;
        std::size_t samples;
        std::size_t loud;  // those that carry the tone
    };
    auto task = [&]() -> boost::asio::awaitable<std::vector<Arrival>> {
        std::vector<Arrival> arrivals;
        while (std::chrono::steady_clock::now() - start < kWindow) {
            auto chunk = co_await rx.receive();
            if (!chunk) break;
            const auto s = samples_of(*chunk);
            arrivals.push_back({std::chrono::steady_clock::now() - start, s.size(), audible_samples(s)});
        }
        co_return arrivals;
    };
    const auto arrivals = run_for(io, task(), 15s);
    server.stop_playing(*player);

    ASSERT_FALSE(arrivals.empty());
    const auto first_loud = std::find_if(arrivals.begin(), arrivals.end(), [](const Arrival& a) { return a.loud > 0; });
    ASSERT_NE(first_loud, arrivals.end()) << "the tone never arrived";
    std::size_t loud_samples = 0;
    std::size_t largest = 0;
    std::size_t holes = 0;  // quiet samples after the tone's first chunk
    for (auto a = arrivals.begin(); a != arrivals.end(); ++a) {
        largest = std::max(largest, a->samples);
        loud_samples += a->loud;
        if (a > first_loud) holes += a->samples - a->loud;
    }
    using ms = std::chrono::milliseconds;
    const auto first_ms = std::chrono::duration_cast<ms>(first_loud->at).count();
    const double share = static_cast<double>(loud_samples) / (16000.0 * std::chrono::seconds(kWindow).count());
    std::printf(
        "%s, %s: tone playing before the start: first chunk of it %lld ms after the start; %.2f s of it "
        "in a %lld s window (%.1f%%), %.0f ms of holes after its first chunk; %zu chunks, the largest %.1f ms\n",
        server.pipewire() ? "PipeWire" : "PulseAudio", player_case.name, static_cast<long long>(first_ms),
        static_cast<double>(loud_samples) / 16000.0, static_cast<long long>(kWindow.count()), 100 * share,
        static_cast<double>(holes) / 16.0, arrivals.size(), static_cast<double>(largest) / 16.0);
    EXPECT_LE(largest, 16000u * 40 / 1000) << "chunks of 40 ms at most";
    // What the window lacks is the time to the first chunk (the recording, set up before the
    // start, is uncorked; it then joins the sum with a fragment and a margin) and what the
    // server itself did not deliver in time: PipeWire's service stalls now and then on a busy
    // machine. The figures (96% and more on both servers, loaded or not) are printed; the bound
    // is a floor that such stalls do not reach.
    EXPECT_LE(first_ms, 300);
    EXPECT_GE(share, server.pipewire() ? 0.92 : 0.96);
}

INSTANTIATE_TEST_SUITE_P(Players, TonePlayingAtTheStart,
                         ::testing::Values(PlayerCase{"CallApp", "--latency-msec=100"},
                                           PlayerCase{"TwoSecondBuffer", ""},
                                           PlayerCase{"CallAppOnTheHeadset", "--latency-msec=100", "headset"},
                                           PlayerCase{"TwoSecondBufferOnTheHeadset", "", "headset"}),
                         case_name);

TEST_F(PulseSources, SpeechGoesThroughBothSources) {
    const std::string wav = server.dir() + "/speech.wav";
    const std::string raw = server.dir() + "/speech16k.raw";
    ASSERT_TRUE(run_command("espeak-ng -w '" + wav + "' 'Tell me about a project you are proud of.'"));
    ASSERT_TRUE(run_command("sox '" + wav + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw + "'"));
    std::ifstream file(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<std::int16_t> speech(bytes.size() / 2);
    std::memcpy(speech.data(), bytes.data(), speech.size() * 2);

    auto mic = start_mic();
    auto system = start_system_audio();
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    ASSERT_TRUE(server.feed_mic(speech));
    ASSERT_TRUE(server.play_file(wav));

    auto loud = [](const std::vector<AudioChunk>& got) {
        int peak = 0;
        for (const auto& chunk : got) {
            for (auto s : samples_of(chunk)) peak = std::max(peak, std::abs(static_cast<int>(s)));
        }
        return peak > 3000;
    };
    EXPECT_TRUE(loud(collect(io, mic, loud)));
    EXPECT_TRUE(loud(collect(io, system, loud)));
}

TEST_F(PulseSources, NoMicrophoneLeavesSystemAudioRunning) {
    ASSERT_TRUE(server.unload_first("module-pipe-source"));

    auto mic = start_mic();
    auto system = start_system_audio();
    ASSERT_TRUE(app->wait_for("capture-warning"));
    EXPECT_EQ(app->events_named("capture-warning")[0].payload.dump(),
              R"({"code":"MIC_FAILED","message":"Mic unavailable: No input device found"})");
    EXPECT_EQ(log.count_message("Mic capture error: No input device found"), 1u);
    ASSERT_TRUE(app->wait_for("system-audio-started"));
    EXPECT_FALSE(collect(io, system, [](const auto& got) { return got.size() >= 3; }).empty());
    EXPECT_EQ(app->count("capture-warning"), 1u);
}

// The codes of the capture warnings so far, in order.
std::vector<std::string> warning_codes(const FakeApp& app) {
    std::vector<std::string> codes;
    for (const auto& w : app.events_named("capture-warning")) codes.push_back(w.payload.value("code", ""));
    return codes;
}

std::string warning_message(const FakeApp& app, const std::string& code) {
    for (const auto& w : app.events_named("capture-warning")) {
        if (w.payload.value("code", "") == code) return w.payload.value("message", "");
    }
    return "";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Writes a signal into the microphone at about real-time pace until stopped; PulseAudio's pipe
// source records only what is written to it.
class MicFeeder {
public:
    MicFeeder(const PulseServer& server, std::int16_t value)
        : thread_([&server, value, this] {
              const std::vector<std::int16_t> block(1600, value);
              while (!stop_ && server.feed_mic(block)) std::this_thread::sleep_for(100ms);  // pacing, not waiting
          }) {}
    ~MicFeeder() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(PulseSources, UnpluggedMicrophoneIsToldAndComesBackWhenPluggedIn) {
    auto mic = start_mic();
    ASSERT_TRUE(app->wait_for("mic-started"));

    ASSERT_TRUE(server.unload_first("module-pipe-source"));
    ASSERT_TRUE(app->wait_for("capture-warning"));
    EXPECT_EQ(warning_codes(*app), std::vector<std::string>{"MIC_LOST"});
    const auto lost = warning_message(*app, "MIC_LOST");
    EXPECT_TRUE(starts_with(lost, "Microphone lost: the device stopped or went away (")) << lost;
    EXPECT_TRUE(eventually([&] { return log.contains("Mic stream error: "); }, 10s));
    ASSERT_TRUE(eventually([&] { return log.contains("Microphone not reopened yet: No input device found"); }, 10s));

    // Plugged in again: the same device comes back and becomes the default, as a desktop does.
    ASSERT_TRUE(server.load("module-pipe-source source_name=quorvel_mic file=" + server.dir() +
                            "/mic.pipe format=s16le rate=16000 channels=1 "
                            "source_properties=device.description=Microphone"));
    ASSERT_TRUE(server.pactl("set-default-source quorvel_mic"));
    ASSERT_TRUE(app->wait_for("capture-warning", 2, 15s));
    EXPECT_EQ(warning_codes(*app), (std::vector<std::string>{"MIC_LOST", "MIC_RESTORED"}));
    const auto restored = warning_message(*app, "MIC_RESTORED");
    EXPECT_TRUE(starts_with(restored, "Microphone restored on Microphone after a gap of ")) << restored;
    std::printf("%s: %s\n%s: %s\n", server.pipewire() ? "PipeWire" : "PulseAudio", lost.c_str(),
                server.pipewire() ? "PipeWire" : "PulseAudio", restored.c_str());

    // Capture goes on into the same queue.
    {
        MicFeeder feeder(server, 1234);
        auto chunks = collect(io, mic, [](const std::vector<AudioChunk>& got) {
            return !got.empty() && nonzero_samples({got.back()}) > 0;
        });
        ASSERT_FALSE(chunks.empty());
        auto last = samples_of(chunks.back());
        EXPECT_NE(std::find(last.begin(), last.end(), 1234), last.end());
    }
    EXPECT_EQ(app->count("mic-started"), 1u);
    EXPECT_FALSE(log.contains("Mic capture error"));
}

TEST_F(PulseSources, RemovedOutputLeavesTheCaptureRunning) {
    auto headphones = server.load("module-null-sink sink_name=headphones rate=48000 channels=2");
    ASSERT_TRUE(headphones) << headphones.error();
    ASSERT_TRUE(server.pactl("set-default-sink headphones"));
    auto system = start_system_audio();
    ASSERT_TRUE(app->wait_for("system-audio-started"));

    // The default output goes (a headset unplugged): every output is recorded, so nothing is lost.
    ASSERT_TRUE(server.unload(*headphones));
    while (system.try_receive()) {
    }
    std::vector<std::int16_t> tone(48000, 6000);
    ASSERT_TRUE(server.play(tone));
    auto chunks = collect(io, system, [](const std::vector<AudioChunk>& got) { return nonzero_samples(got) > 1000; });
    EXPECT_GT(nonzero_samples(chunks), 1000u) << "what plays on the remaining output arrives";
    EXPECT_EQ(app->count("capture-warning"), 0u);
    EXPECT_EQ(app->count("system-audio-started"), 1u);
}

TEST_F(PulseSources, RestartedServerBringsBothSourcesBack) {
    auto mic = start_mic();
    auto system = start_system_audio();
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(app->wait_for("system-audio-started"));

    server.stop();
    ASSERT_TRUE(app->wait_for("capture-warning", 2));
    auto codes = warning_codes(*app);
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"MIC_LOST", "SYSTEM_AUDIO_LOST"}));
    for (const auto* code : {"MIC_LOST", "SYSTEM_AUDIO_LOST"}) {
        const auto message = warning_message(*app, code);
        EXPECT_NE(message.find(" lost: the connection to the sound server was lost ("), std::string::npos) << message;
    }
    // What was queued before the loss is not part of the measurement.
    while (mic.try_receive() || system.try_receive()) {
    }
    EXPECT_FALSE(mic.closed_and_empty());
    EXPECT_FALSE(system.closed_and_empty());

    ASSERT_TRUE(server.start());
    const auto back = std::chrono::steady_clock::now();
    MicFeeder feeder(server, 777);
    // The first chunk of each source after the server's return, waited for side by side.
    using ms = std::chrono::milliseconds;
    std::optional<ms> mic_after;
    std::optional<ms> system_after;
    auto first_chunk = [&](AudioReceiver& rx, std::optional<ms>& after) -> boost::asio::awaitable<void> {
        if (co_await rx.receive()) {
            after = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - back);
        }
    };
    boost::asio::co_spawn(io, first_chunk(mic, mic_after), boost::asio::detached);
    boost::asio::co_spawn(io, first_chunk(system, system_after), boost::asio::detached);
    io.restart();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((!mic_after || !system_after) && std::chrono::steady_clock::now() < until) io.run_for(50ms);
    ASSERT_TRUE(mic_after) << "no microphone chunk after the server came back";
    ASSERT_TRUE(system_after) << "no system-audio chunk after the server came back";
    std::printf("%s: sound server back -> first chunk: microphone %lld ms, system audio %lld ms\n",
                server.pipewire() ? "PipeWire" : "PulseAudio", static_cast<long long>(mic_after->count()),
                static_cast<long long>(system_after->count()));

    // PipeWire's stack may offer a stand-in output while it comes up and take it away once the
    // speakers are there: a source may be lost and restored more than once, always in turn.
    auto own_codes = [&](const std::string& source) {
        auto order = warning_codes(*app);
        std::vector<std::string> own;
        std::copy_if(order.begin(), order.end(), std::back_inserter(own),
                     [&](const std::string& code) { return starts_with(code, source + "_"); });
        return own;
    };
    for (const std::string source : {"MIC", "SYSTEM_AUDIO"}) {
        ASSERT_TRUE(eventually(
            [&] {
                auto own = own_codes(source);
                return !own.empty() && own.back() == source + "_RESTORED";
            },
            15s))
            << source << " never came back";
        auto own = own_codes(source);
        for (std::size_t i = 0; i < own.size(); ++i) {
            EXPECT_EQ(own[i], source + (i % 2 == 0 ? "_LOST" : "_RESTORED")) << "warning " << i;
        }
    }
    EXPECT_EQ(app->count("mic-started"), 1u);
    EXPECT_EQ(app->count("system-audio-started"), 1u);
}

TEST_F(PulseSources, FullQueueDropsTheNewestAndCaptureGoesOn) {
    if (server.pipewire()) {
        // The burst is compared sample for sample: PipeWire's graph at the pipe source's own rate
        // in long cycles, as short ones missed on a busy machine drop blocks of the FIFO.
        server.stop();
        ASSERT_TRUE(server.start(PulseServer::Graph::fixed_16k));
    }
    // The pipe source hands over what it reads from its FIFO at once, in fragments as large as
    // the FIFO's reads, so a short queue is what a burst of audio overfills.
    constexpr std::size_t kCapacity = 4;
    auto rx = start_mic(kCapacity);
    ASSERT_TRUE(app->wait_for("mic-started"));
    std::vector<std::int16_t> ramp(20 * 16000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(1 + i % 30000);
    ASSERT_TRUE(server.feed_mic(ramp));

    auto kept = collect(io, rx, [](const auto& got) { return got.size() >= kCapacity; });
    // PipeWire's pipe source records silence while its FIFO is empty, so what is kept may begin
    // with silence (the ramp itself has no zero).
    std::vector<std::int16_t> oldest;
    for (const auto& chunk : kept) {
        for (auto v : samples_of(chunk)) {
            if (v != 0) oldest.push_back(v);
        }
    }
    ASSERT_LT(oldest.size(), ramp.size());
    EXPECT_TRUE(std::equal(oldest.begin(), oldest.end(), ramp.begin())) << "the oldest chunks stay queued";

    // Capture went on: a later signal arrives once there is room. The rest of the burst may
    // still refill the queue first, so the signal is fed until the consumer has seen it.
    std::atomic<bool> seen{false};
    std::vector<AudioChunk> rest;
    std::thread consumer([&] {
        rest = collect(io, rx, [&](const std::vector<AudioChunk>& got) {
            if (got.empty()) return false;
            auto s = samples_of(got.back());
            return std::find(s.begin(), s.end(), -5) != s.end();
        });
        seen = true;
    });
    const std::vector<std::int16_t> marker(1600, -5);
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!seen && std::chrono::steady_clock::now() < until) {
        if (!server.feed_mic(marker)) break;
    }
    consumer.join();
    ASSERT_TRUE(seen);
    std::size_t ramp_after = 0;
    for (const auto& chunk : rest) {
        for (auto v : samples_of(chunk)) ramp_after += v != -5 && v != 0;
    }
    EXPECT_LT(oldest.size() + ramp_after, ramp.size()) << "the newest chunks were dropped";
    EXPECT_EQ(app->count("capture-warning"), 0u);
    EXPECT_FALSE(log.contains("Mic stream error"));
}

TEST_F(PulseSources, OutputsAreListedDefaultFirst) {
    ASSERT_TRUE(server.load("module-null-sink sink_name=headphones"));
    ASSERT_TRUE(server.pactl("set-default-sink headphones"));
    auto content = platform::pulse::pulse_system_audio()->shareable_content();
    ASSERT_TRUE(content) << content.error();
    std::vector<std::string> names;
    for (const auto& output : content->outputs) names.push_back(output.name);
    EXPECT_EQ(names, (std::vector<std::string>{"headphones", "quorvel_speakers"}));
}

TEST_F(PulseSources, NoOutputMeansNoSystemAudio) {
    // The stand-in sink that would appear when the last sink goes must go first.
    ASSERT_TRUE(server.unload_first("module-always-sink"));
    ASSERT_TRUE(server.unload_first("module-null-sink"));
    auto rx = start_system_audio();
    ASSERT_TRUE(app->wait_for("capture-warning"));
    EXPECT_EQ(app->events_named("capture-warning")[0].payload.dump(),
              R"({"code":"SCK_FAILED","message":"System audio unavailable: No displays found for ScreenCaptureKit"})");
    EXPECT_EQ(log.count_message("ScreenCaptureKit failed: No displays found for ScreenCaptureKit"), 1u);
}

TEST_F(PulseSources, NoServerFailsBothSourcesAndTheListing) {
    server.stop();
    auto mic = start_mic();
    auto system = start_system_audio();
    ASSERT_TRUE(app->wait_for("capture-warning", 2));
    auto warnings = app->events_named("capture-warning");
    std::vector<std::string> messages;
    for (const auto& w : warnings) messages.push_back(w.payload["message"]);
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages[0], "Mic unavailable: No input device found");
    EXPECT_EQ(messages[1],
              "System audio unavailable: ScreenCaptureKit permission denied or unavailable: "
              "cannot connect to the sound server: Connection refused");
    auto listed = list_devices(platform::pulse::pulse_audio_hosts());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "cannot connect to the sound server: Connection refused");
}

TEST_F(PulseSources, ServerThatNeverAnswersTimesOut) {
    const std::string path = server.dir() + "/mute.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // accepts connections into the backlog, never speaks
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

    auto listed = list_devices(platform::pulse::pulse_audio_hosts());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "cannot connect to the sound server: no answer within 5000 ms");
    ::close(listener);
}

TEST_F(PulseSources, KilledServerStillEndsTheSessionWithCaptureStopped) {
    ScriptedStreams streams;
    CaptureDeps deps;
    end_session(session);  // this test runs a whole session of its own
    deps.runtime = &runtime;
    deps.audio_hosts = platform::pulse::pulse_audio_hosts();
    deps.system_audio = platform::pulse::pulse_system_audio();
    deps.screen_access = platform::granted_screen_access();
    deps.streaming_task = streams.task();
    ASSERT_TRUE(start_capture(app, CaptureRequest{1}, deps));
    ASSERT_TRUE(app->wait_for("mic-started"));
    ASSERT_TRUE(app->wait_for("system-audio-started"));

    server.stop();
    ASSERT_TRUE(eventually([&] { return log.contains("Mic stream error: "); }, 10s));
    ASSERT_TRUE(app->wait_for("capture-warning", 2));
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(app->wait_for("capture-stopped"));
    EXPECT_TRUE(eventually([&] { return log.contains("ScreenCaptureKit capture ended normally"); }, 10s));
    auto codes = warning_codes(*app);
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"MIC_LOST", "SYSTEM_AUDIO_LOST"}));
    std::lock_guard guard(STOP_TX().lock);
    STOP_TX().sender.reset();
}

}  // namespace
}  // namespace quorvel::audio
