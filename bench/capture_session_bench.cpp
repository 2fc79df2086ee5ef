// A capture session of both sources at real-time pace against a private sound server (the
// development stack's), with the streaming side only taking the chunks: the process's CPU time,
// the audio each source delivered against the time it ran, and the time
// from start_capture to each source's first chunk; and, for comparison, the CPU time of two
// parec processes recording the same sources at the same fragment size at the same time. CPU
// time and wake-ups (voluntary context switches) are counted per thread, so that the cost per
// chunk can be placed: the sound-server connections' event threads ("threaded-ml") against the
// rest.
//
//   capture_session_bench [SECONDS [ROUNDS]]      (3 rounds of 20 s when not given)
//
// Each round is a session of its own with its own floor beside it; the ratio to quote is the
// median of the rounds', since a shared machine's load comes and goes.
//
// Beside it, the echo canceller's cost: the microphone's echo stage (alignment and the WebRTC
// canceller) run on generated speech-like audio with its echo, as fast as it goes, as CPU time
// per second of audio.
//
// The microphone is a clocked null source in a desktop microphone's format (48 kHz stereo
// float), the system audio the idle speakers' monitor: both deliver silence at real-time pace,
// and the capture path costs the same whatever the samples hold.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture_session.hpp"
#include "audio/echo_aligner.hpp"
#include "audio/session_state.hpp"
#include "platform/pulse/pulse_audio_host.hpp"
#include "platform/pulse/pulse_record_stream.hpp"
#include "platform/pulse/pulse_system_audio.hpp"
#include "platform/webrtc/webrtc_echo_canceller.hpp"
#include "runtime/runtime.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(("timeout 30 " + command).c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    if (::pclose(pipe) != 0) {
        std::fprintf(stderr, "capture_session_bench: %s failed: %s\n", command.c_str(), out.c_str());
        std::exit(1);
    }
    return out;
}

class EventLog final : public platform::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::json&) override {
        std::lock_guard guard(lock_);
        seen_.emplace(event);
        changed_.notify_all();
    }
    bool wait_for(const std::string& event, std::chrono::seconds deadline) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, deadline, [&] { return seen_.count(event) > 0; });
    }
    bool seen(const std::string& event) {
        std::lock_guard guard(lock_);
        return seen_.count(event) > 0;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::string> seen_;
};

struct SpeakerFigures {
    std::atomic<std::int64_t> first_chunk_ns{-1};
    std::atomic<std::size_t> chunks{0};
    std::atomic<std::size_t> samples{0};
};

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What each thread of a process has used so far, by thread id: its name, its voluntary
// context switches (wake-ups) and its time on a CPU (the scheduler's own count, in ns).
struct ThreadUse {
    std::string name;
    long wakes = 0;
    std::uint64_t cpu_ns = 0;
};
using ProcessUse = std::map<std::string, ThreadUse>;

ProcessUse thread_use(const std::string& pid = "self") {
    ProcessUse out;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ignored)) {
        ThreadUse use;
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, use.name);
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.wakes = std::atol(line.c_str() + 24);
        }
        std::ifstream schedstat(task.path() / "schedstat");
        schedstat >> use.cpu_ns;
        out[task.path().filename().string()] = use;
    }
    return out;
}

// What a process's threads used between two looks, by thread name.
struct NameUse {
    long wakes = 0;
    double cpu_us = 0;
};
void add_use(std::map<std::string, NameUse>& by_name, const ProcessUse& before, const ProcessUse& after) {
    for (const auto& [tid, now] : after) {
        const auto then = before.find(tid);
        const bool old = then != before.end();
        by_name[now.name].wakes += now.wakes - (old ? then->second.wakes : 0);
        by_name[now.name].cpu_us += static_cast<double>(now.cpu_ns - (old ? then->second.cpu_ns : 0)) / 1e3;
    }
}

NameUse total(const std::map<std::string, NameUse>& by_name) {
    NameUse sum;
    for (const auto& [name, use] : by_name) {
        sum.wakes += use.wakes;
        sum.cpu_us += use.cpu_us;
    }
    return sum;
}

// Starts a program found on PATH with its standard output thrown away; its pid, or -1.
pid_t spawn_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

}  // namespace

// Seconds of CPU this thread spent on `seconds` of audio through the echo stage's aligner and
// canceller, far end and near end alike, cancelling throughout.
std::optional<double> echo_canceller_cpu(int seconds) {
    auto made = platform::webrtc::webrtc_echo_cancellers()();
    if (!made) {
        std::fprintf(stderr, "echo canceller: %s\n", made.error().c_str());
        return std::nullopt;
    }
    audio::EchoAligner aligner(**made, audio::EchoAlignerOptions{.only_while_heard = false});
    // Noise shaped by a syllable-rate envelope for the far end; its echo 60 ms late and 10 dB
    // down plus a quieter near end for the microphone. 20 ms buffers, as the sources deliver.
    constexpr std::size_t kBuffer = 320;
    std::uint32_t seed = 1;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(static_cast<std::int32_t>(seed)) / 2147483648.0;
    };
    const std::size_t total = static_cast<std::size_t>(seconds) * 16000;
    std::vector<std::int16_t> far(total), mic(total);
    for (std::size_t i = 0; i < total; ++i) {
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * static_cast<double>(i) / 16000.0);
        far[i] = static_cast<std::int16_t>(8000 * envelope * noise());
    }
    for (std::size_t i = 960; i < total; ++i) {
        mic[i] = static_cast<std::int16_t>(0.316 * far[i - 960] + 1000 * noise());
    }
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    timespec before{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    for (std::size_t i = 0; i + kBuffer <= total; i += kBuffer) {
        const auto at = start + std::chrono::microseconds(i * 1000000 / 16000);
        aligner.far(audio::TimedSamples{at, std::vector<std::int16_t>(far.begin() + i, far.begin() + i + kBuffer)});
        auto out = aligner.near(at, std::span<const std::int16_t>(mic.data() + i, kBuffer));
        if (out.size() > kBuffer) return std::nullopt;
    }
    timespec after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    return static_cast<double>(after.tv_sec - before.tv_sec) +
           static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
}

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: capture_session_bench [SECONDS [ROUNDS]]\n");
        return 2;
    }

    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    std::istringstream exports(run(std::string("'") + QUORVEL_SOUND_SERVER_SCRIPT + "' start '" + dir + "'"));
    for (std::string line; std::getline(exports, line);) {
        const auto equals = line.find('=');
        if (line.rfind("export ", 0) == 0 && equals != std::string::npos) {
            ::setenv(line.substr(7, equals - 7).c_str(), line.substr(equals + 1).c_str(), 1);
        }
    }
    run("pactl load-module module-null-source source_name=bench_mic format=float32le rate=48000 channels=2");
    run("pactl set-default-source bench_mic");

    SpeakerFigures mic;
    SpeakerFigures system;
    Clock::time_point started;
    runtime::Runtime runtime;
    audio::CaptureDeps deps;
    deps.runtime = &runtime;
    deps.audio_hosts = platform::pulse::pulse_audio_hosts();
    deps.system_audio = platform::pulse::pulse_system_audio();
    deps.screen_access = platform::granted_screen_access();
    // Takes every chunk until its source lets go of the queue.
    deps.streaming_task = [&](audio::StreamInputs in) -> boost::asio::awaitable<Result<void>> {
        SpeakerFigures& figures = in.speaker == audio::kInterviewer ? mic : system;
        while (auto chunk = co_await in.queue.receive()) {
            if (figures.chunks.fetch_add(1) == 0) {
                figures.first_chunk_ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
            }
            figures.samples += chunk->size() / 2;
        }
        co_return Result<void>{};
    };

    // The ratios of one round's CPU times: over the whole session, and over its steady part.
    struct Ratios {
        double whole = 0;
        double steady = 0;
    };
    // One session beside its floor; nothing when the round did not run cleanly.
    auto run_round = [&](int round) -> std::optional<Ratios> {
        for (SpeakerFigures* figures : {&mic, &system}) {
            figures->first_chunk_ns = -1;
            figures->chunks = 0;
            figures->samples = 0;
        }
        // The floor: two parec processes recording the same sources, in the same formats, at the
        // same fragment size, at the same time, so that whatever else loads the machine weighs on
        // both sides alike.
        const std::string latency = "--latency-msec=" + std::to_string(platform::pulse::kFragmentUsec / 1000);
        const double floor_whole_before = cpu_seconds(RUSAGE_CHILDREN);
        std::vector<pid_t> floor;
        for (const auto& [source, channels] :
             {std::pair{"bench_mic", "--channels=2"}, {"quorvel_speakers.monitor", "--channels=1"}}) {
            const pid_t pid =
                spawn_quiet({"parec", latency, "--format=float32le", "--rate=48000", channels, "-d", source});
            if (pid > 0) floor.push_back(pid);
        }
        auto floor_use = [&] {
            std::vector<ProcessUse> out;
            for (pid_t pid : floor) out.push_back(thread_use(std::to_string(pid)));
            return out;
        };
        auto end_floor = [&] {
            for (pid_t pid : floor) ::kill(pid, SIGTERM);
            for (pid_t pid : floor) ::waitpid(pid, nullptr, 0);
        };

        auto app = std::make_shared<EventLog>();
        const double whole_before = cpu_seconds(RUSAGE_SELF);
        started = Clock::now();
        audio::CaptureRequest request;
        request.interview_id = 1;
        auto reply = audio::start_capture(app, request, deps);
        if (!reply) {
            std::fprintf(stderr, "start_capture: %s\n", reply.error().c_str());
            end_floor();
            return std::nullopt;
        }
        // Both sides are measured over the same window: from when both sources deliver (an idle
        // null sink's monitor starts late) to the stop, so that neither side's start counts.
        // The session's length is the measurement itself, not a wait for an event.
        const auto warmup = std::chrono::seconds(std::min(3, seconds / 4));
        std::this_thread::sleep_until(started + warmup);
        const auto ours_before = thread_use();
        const auto floor_before = floor_use();
        const std::size_t chunks_before = mic.chunks + system.chunks;
        std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
        const auto ours_after = thread_use();
        const auto floor_after = floor_use();
        const std::size_t chunks_after = mic.chunks + system.chunks;
        const auto stopped_at = Clock::now();
        (void)audio::stop_capture();
        const bool stopped = app->wait_for("capture-stopped", std::chrono::seconds(10));
        const double whole = cpu_seconds(RUSAGE_SELF) - whole_before;
        end_floor();
        const double floor_whole = cpu_seconds(RUSAGE_CHILDREN) - floor_whole_before;

        if (floor.size() != 2 ||
            std::any_of(floor_after.begin(), floor_after.end(), [](const ProcessUse& use) { return use.empty(); })) {
            std::fprintf(stderr, "capture_session_bench: the parec processes did not run throughout\n");
            return std::nullopt;
        }
        if (!stopped || app->seen("capture-warning")) {
            std::fprintf(stderr, "the session did not run cleanly (capture-stopped %s, capture-warning %s)\n",
                         stopped ? "seen" : "missing", app->seen("capture-warning") ? "seen" : "none");
            return std::nullopt;
        }

        const double window = std::chrono::duration<double>(std::chrono::seconds(seconds) - warmup).count();
        std::printf(
            "round %d of %d: session of %d s, both sources, against a private PulseAudio daemon; CPU measured from "
            "%.0f s after start_capture to the stop\n",
            round, rounds, seconds, std::chrono::duration<double>(warmup).count());
        for (const auto& [label, figures] : {std::pair<const char*, SpeakerFigures*>{"interviewer (mic)", &mic},
                                             {"candidate (system audio)", &system}}) {
            const double first = static_cast<double>(figures->first_chunk_ns.load()) / 1e6;
            const double ran = std::chrono::duration<double>(stopped_at - started).count() - first / 1e3;
            const double got = static_cast<double>(figures->samples.load()) / 16000.0;
            const double chunk_seconds = figures->chunks ? got / static_cast<double>(figures->chunks) : 0.0;
            // Audio missing beyond the fragment still in flight at the stop counts as dropped chunks.
            const double missing = std::max(0.0, ran - got - chunk_seconds);
            std::printf(
                "%-26s first chunk %.1f ms after start_capture; %zu chunks (%.1f ms each), %.2f s of audio in "
                "%.2f s; chunks dropped: %ld\n",
                label, first, figures->chunks.load(), chunk_seconds * 1e3, got, ran,
                chunk_seconds > 0 ? std::lround(missing / chunk_seconds) : 0L);
        }
        std::map<std::string, NameUse> ours;
        add_use(ours, ours_before, ours_after);
        std::map<std::string, NameUse> theirs;
        for (std::size_t i = 0; i < floor.size(); ++i) add_use(theirs, floor_before[i], floor_after[i]);
        const auto ours_total = total(ours);
        const auto theirs_total = total(theirs);
        const double chunks = static_cast<double>(chunks_after - chunks_before);
        std::printf("this process: %.1f ms of CPU (%.2f%% of one core), %.1f us and %.2f wake-ups per chunk (",
                    ours_total.cpu_us / 1e3, ours_total.cpu_us / 1e4 / window, ours_total.cpu_us / chunks,
                    static_cast<double>(ours_total.wakes) / chunks);
        const char* separator = "";
        for (const auto& [name, use] : ours) {
            std::printf("%s%s %.1f us, %.2f", separator, name.c_str(), use.cpu_us / chunks,
                        static_cast<double>(use.wakes) / chunks);
            separator = "; ";
        }
        std::printf(")\n");
        const Ratios ratios{floor_whole > 0 ? whole / floor_whole : 0.0,
                            theirs_total.cpu_us > 0 ? ours_total.cpu_us / theirs_total.cpu_us : 0.0};
        std::printf(
            "two parec processes on the same sources and fragment size: %.1f ms of CPU (%.2f%% of one core), "
            "%.1f us and %.2f wake-ups per fragment; this process costs %.2f times that\n",
            theirs_total.cpu_us / 1e3, theirs_total.cpu_us / 1e4 / window, theirs_total.cpu_us / chunks,
            static_cast<double>(theirs_total.wakes) / chunks, ratios.steady);
        std::printf(
            "whole session, start and stop included (the parec processes from their start to their end): this "
            "process %.1f ms of CPU, the two parec processes %.1f ms; %.2f times\n",
            whole * 1e3, floor_whole * 1e3, ratios.whole);
        return ratios;
    };

    // Apart from the session, which runs without it: its own figure, per second of audio.
    if (const auto cpu = echo_canceller_cpu(seconds)) {
        std::printf(
            "echo canceller (alignment, WebRTC AEC and Speex filter, 16 kHz mono): %.2f ms of CPU per second of audio "
            "(%.2f%% of one core), over %d s of audio\n",
            *cpu * 1e3 / seconds, *cpu * 100 / seconds, seconds);
    }
    std::vector<double> whole;
    std::vector<double> steady;
    for (int round = 1; round <= rounds; ++round) {
        const auto ratios = run_round(round);
        if (!ratios) break;
        whole.push_back(ratios->whole);
        steady.push_back(ratios->steady);
    }
    run(std::string("'") + QUORVEL_SOUND_SERVER_SCRIPT + "' stop '" + dir + "'");
    std::filesystem::remove_all(dir);
    if (steady.size() != static_cast<std::size_t>(rounds)) return 1;
    for (auto [label, ratios] :
         {std::pair<const char*, std::vector<double>*>{"while both sources run", &steady}, {"whole session", &whole}}) {
        std::printf("this process against the two parec processes, %s, by round:", label);
        for (double ratio : *ratios) std::printf(" %.2f", ratio);
        std::sort(ratios->begin(), ratios->end());
        std::printf("; median %.2f\n", (*ratios)[ratios->size() / 2]);
    }
    return 0;
}
