// A capture session of both sources at real-time pace against a private sound server (the
// development stack's), with the streaming side only taking the chunks: the process's CPU time
// per minute of audio, the audio each source delivered against the time it ran, and the time
// from start_capture to each source's first chunk; and, for comparison, the CPU time of two
// parec processes recording the same sources at the same fragment size, for as long and at the
// same time. Wake-ups (voluntary context switches) and CPU time are counted per thread name, so
// that the cost per chunk can be placed: the sound-server connections' event threads
// ("threaded-ml") against the rest.
//
//   capture_session_bench [SECONDS]      (60 when not given)
//
// The microphone is a clocked null source in a desktop microphone's format (48 kHz stereo
// float), the system audio the idle speakers' monitor: both deliver silence at real-time pace,
// and the capture path costs the same whatever the samples hold.

#include <sys/resource.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "audio/capture_session.hpp"
#include "audio/session_state.hpp"
#include "platform/pulse/pulse_audio_host.hpp"
#include "platform/pulse/pulse_record_stream.hpp"
#include "platform/pulse/pulse_system_audio.hpp"
#include "platform/wav/wav_backends.hpp"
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

double cpu_seconds(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long wakes(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return usage.ru_nvcsw;
}

// What each thread of this process has used so far, by thread id: its name, its voluntary
// context switches (wake-ups) and its time on a CPU (the scheduler's own count, in ns).
struct ThreadUse {
    std::string name;
    long wakes = 0;
    std::uint64_t cpu_ns = 0;
};

std::map<std::string, ThreadUse> thread_use() {
    std::map<std::string, ThreadUse> out;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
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

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: capture_session_bench [SECONDS]\n");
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

    // The floor: two parec processes recording the same sources, in the same formats, at the
    // same fragment size, for as long and at the same time, so that whatever else loads the
    // machine weighs on both sides alike. Their CPU time is counted once they have been waited
    // for.
    const std::string limit = "timeout " + std::to_string(seconds) + " ";
    const std::string parec = "parec --latency-msec=" + std::to_string(platform::pulse::kFragmentUsec / 1000) +
                              " --format=float32le --rate=48000 ";
    const std::string floor = limit + parec + "--channels=2 -d bench_mic >/dev/null & " + limit + parec +
                              "--channels=1 -d quorvel_speakers.monitor >/dev/null & wait";
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    const long children_wakes_before = wakes(RUSAGE_CHILDREN);
    int floor_status = -1;
    std::thread floor_runner([&] { floor_status = std::system(floor.c_str()); });

    auto app = std::make_shared<EventLog>();
    const auto use_before = thread_use();
    const double cpu_before = cpu_seconds();
    started = Clock::now();
    auto reply = audio::start_capture(app, 1, nlohmann::json::object(), deps);
    if (!reply) {
        std::fprintf(stderr, "start_capture: %s\n", reply.error().c_str());
        floor_runner.join();
        return 1;
    }
    // The session's length is the measurement itself, not a wait for an event.
    std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
    const auto use_after = thread_use();
    const auto stopped_at = Clock::now();
    (void)audio::stop_capture();
    const bool stopped = app->wait_for("capture-stopped", std::chrono::seconds(10));
    const double cpu = cpu_seconds() - cpu_before;

    floor_runner.join();
    if (floor_status != 0) {
        std::fprintf(stderr, "capture_session_bench: the parec processes failed\n");
        return 1;
    }
    const double parec_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
    const long parec_wakes = wakes(RUSAGE_CHILDREN) - children_wakes_before;
    run(std::string("'") + QUORVEL_SOUND_SERVER_SCRIPT + "' stop '" + dir + "'");
    std::filesystem::remove_all(dir);

    if (!stopped || app->seen("capture-warning")) {
        std::fprintf(stderr, "the session did not run cleanly (capture-stopped %s, capture-warning %s)\n",
                     stopped ? "seen" : "missing", app->seen("capture-warning") ? "seen" : "none");
        return 1;
    }

    const double audio_minutes = seconds / 60.0;
    std::printf("session of %d s, both sources, against a private PulseAudio daemon\n", seconds);
    std::printf("CPU time of the process: %.3f s (user + system), %.3f s per minute of audio, %.2f%% of one core\n",
                cpu, cpu / audio_minutes, 100.0 * cpu / seconds);
    for (const auto& [label, figures] :
         {std::pair<const char*, SpeakerFigures*>{"interviewer (mic)", &mic}, {"candidate (system audio)", &system}}) {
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
    std::printf("CPU per chunk (the whole process over both sources' chunks): %.1f us\n",
                1e6 * cpu / static_cast<double>(mic.chunks + system.chunks));
    struct NameUse {
        long wakes = 0;
        double cpu_us = 0;
    };
    std::map<std::string, NameUse> by_name;
    long all_wakes = 0;
    for (const auto& [tid, after] : use_after) {
        const auto before = use_before.find(tid);
        const bool old = before != use_before.end();
        const long woke = after.wakes - (old ? before->second.wakes : 0);
        by_name[after.name].wakes += woke;
        by_name[after.name].cpu_us += static_cast<double>(after.cpu_ns - (old ? before->second.cpu_ns : 0)) / 1e3;
        all_wakes += woke;
    }
    const double chunks = static_cast<double>(mic.chunks + system.chunks);
    std::printf("wake-ups and CPU time per chunk, by thread: %.2f wake-ups in all (",
                static_cast<double>(all_wakes) / chunks);
    const char* separator = "";
    for (const auto& [name, use] : by_name) {
        std::printf("%s%s %.2f, %.1f us", separator, name.c_str(), static_cast<double>(use.wakes) / chunks,
                    use.cpu_us / chunks);
        separator = "; ";
    }
    std::printf(")\n");
    std::printf(
        "two parec processes on the same sources and fragment size, %d s: %.3f s, %.2f%% of one core, "
        "%.2f wake-ups per fragment; this process costs %.2f times that\n",
        seconds, parec_cpu, 100.0 * parec_cpu / seconds, static_cast<double>(parec_wakes) / chunks,
        parec_cpu > 0 ? cpu / parec_cpu : 0.0);
    return 0;
}
