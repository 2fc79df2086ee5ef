/*
 * Runs a throwaway sound server for a test and drives it through shell commands, mostly pactl,
 * pacat and parec. The constructor makes a temporary folder, start() runs the server script on it
 * and reads back the server's address and the microphone FIFO's path, and the other methods build
 * on those two values, so start() must succeed before they are used. Commands go through
 * run_command, which turns a non-zero exit into a failure carrying the output. Audio reaches the
 * server as raw samples through the FIFO or as files in the folder, which the destructor deletes
 * after stopping the server.
 */
#include "platform/pulse/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::testing {

namespace {

// Every command the tests run ends within this many seconds or is killed.
constexpr const char* kCommandLimit = "timeout 30 ";

std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// QUORVEL_SOUND_SERVER=pipewire runs the tests against a PipeWire stack; anything else (or
// nothing) against PulseAudio.
bool pipewire_wanted() {
    const char* kind = std::getenv("QUORVEL_SOUND_SERVER");
    return kind && std::string(kind) == "pipewire";
}

// The environment is read on each call, so QUORVEL_SOUND_SERVER must not change between start and
// stop, or stop would run the other server's script.
std::string server_script() {
    return pipewire_wanted() ? QUORVEL_SOUND_SERVER_DIR "/pipewire-server.sh"
                             : QUORVEL_SOUND_SERVER_DIR "/sound-server.sh";
}

}  // namespace

// The time limit covers only the first program of a pipeline; the later ones end when their input
// does. Only standard output is captured, and reading continues until every process holding the
// pipe has closed it.
Result<std::string> run_command(const std::string& command) {
    FILE* pipe = ::popen((kCommandLimit + command).c_str(), "r");
    if (!pipe) return fail("cannot run " + command);
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // This is the raw wait status of the shell, so exit code 1 shows as 256 and a timeout's 124 as
    // 31744. For a pipeline it reflects the last program only.
    if (status != 0) return fail(command + " failed (" + std::to_string(status) + "): " + out);
    return out;
}

PulseServer::PulseServer() : pipewire_(pipewire_wanted()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-pulse-XXXXXX").string();
    // mkdtemp fills in the X's in place. On failure dir_ stays empty, which start reports and stop
    // takes as nothing to do.
    if (::mkdtemp(pattern.data())) dir_ = pattern;
}

PulseServer::~PulseServer() {
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

Result<void> PulseServer::start(Graph graph) {
    if (dir_.empty()) return fail("no temporary folder");
    // The command follows "timeout 30", which would take a bare NAME=value for the program to run,
    // hence env.
    const std::string clock = graph == Graph::fixed_16k ? "env QUORVEL_PIPEWIRE_FIXED_RATE=16000 " : "";
    auto out = run_command(clock + shell_quoted(server_script()) + " start " + shell_quoted(dir_));
    if (!out) return out.failure();
    // One "export NAME=value" line per setting.
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (line.rfind("export ", 0) != 0 || equals == std::string::npos) continue;
        // "export " is 7 characters: in "export PULSE_SERVER=a=b" the first '=' is at 19, so the
        // name is the 12 characters from 7 and the value is "a=b", later '=' included.
        const auto name = line.substr(7, equals - 7);
        const auto value = line.substr(equals + 1);
        if (name == "PULSE_SERVER") address_ = value;
        if (name == "QUORVEL_MIC_PIPE") mic_pipe_ = value;
    }
    if (address_.empty() || mic_pipe_.empty()) return fail("the sound server script said: " + *out);
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    return {};
}

// The folder and address are kept, so start can follow again and clients started in between still
// try the stopped server's address. Repeated calls are expected: a test, its teardown and the
// destructor may each make one.
void PulseServer::stop() {
    if (dir_.empty()) return;
    (void)run_command(shell_quoted(server_script()) + " stop " + shell_quoted(dir_));
}

// The arguments reach the shell unquoted, so callers quote what needs it. The address is passed
// explicitly, so this still reaches the test's own server after a test has pointed PULSE_SERVER
// elsewhere.
Result<std::string> PulseServer::pactl(const std::string& args) const {
    return run_command("env PULSE_SERVER=" + shell_quoted(address_) + " pactl " + args);
}

Result<std::string> PulseServer::load(const std::string& module_and_args) const {
    auto out = pactl("load-module " + module_and_args);
    if (!out) return out;
    while (!out->empty() && out->back() == '\n') out->pop_back();
    // PipeWire makes a module's sink or source known a moment after the module is loaded.
    for (const std::string kind : {"sink", "source"}) {
        const auto key = module_and_args.find(kind + "_name=");
        if (key == std::string::npos) continue;
        // The 6 is the length of "_name=". In "module-null-sink sink_name=headphones rate=48000"
        // the key is at 17, the name starts at 27 and ends at the space at 37. With no space after
        // it, the count is huge and substr stops at the end of the text.
        const auto start = key + kind.size() + 6;
        const auto name = module_and_args.substr(start, module_and_args.find(' ', start) - start);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            auto listed = pactl("list short " + kind + "s");
            // The tabs match the whole name column, so "headphones" is not found in
            // "headphones.monitor". A failed listing counts as not there yet.
            if (listed && listed->find("\t" + name + "\t") != std::string::npos) break;
            if (std::chrono::steady_clock::now() > until) return fail("the " + kind + " " + name + " never appeared");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return out;
}

Result<void> PulseServer::unload(const std::string& index) const {
    auto out = pactl("unload-module " + index);
    if (!out) return out.failure();
    return {};
}

Result<void> PulseServer::unload_first(const std::string& name) const {
    auto modules = pactl("list short modules");  // index TAB name TAB arguments, one per line
    if (!modules) return modules.failure();
    std::istringstream lines(*modules);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        // Comparing the tab after the name as well keeps a longer module name with the same
        // beginning from matching.
        if (tab != std::string::npos && line.compare(tab + 1, name.size() + 1, name + "\t") == 0) {
            return unload(line.substr(0, tab));
        }
    }
    return fail("no module " + name + " is loaded");
}

// Writes block while the FIFO is full, so a long signal takes as long as the server needs to read
// it.
Result<void> PulseServer::feed_mic(std::span<const std::int16_t> samples) const {
    // The pipe source keeps the FIFO open for reading, so this open does not wait.
    const int fd = ::open(mic_pipe_.c_str(), O_WRONLY);
    if (fd < 0) return fail("cannot open the microphone FIFO");
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n <= 0) {
            ::close(fd);
            return fail("cannot write to the microphone FIFO");
        }
        // One write may accept only part of the data, so the loop goes on from where it stopped.
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

namespace {

Result<void> write_file(const std::string& path, std::span<const std::int16_t> samples) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
    // A failed open also sets the stream's error state, so this one check covers opening and
    // writing.
    if (!file) return fail("cannot write " + path);
    return {};
}

}  // namespace

// Playback runs in real time under the command limit, so more than 30 s of sound (1,440,000
// samples) ends in a failure.
Result<void> PulseServer::play(std::span<const std::int16_t> samples) const {
    const std::string path = dir_ + "/play.raw";
    if (auto written = write_file(path, samples); !written) return written;
    auto out =
        run_command("env PULSE_SERVER=" + shell_quoted(address_) +
                    " pacat --playback --raw --device=quorvel_speakers --format=s16le --rate=48000 --channels=1 " +
                    shell_quoted(path));
    if (!out) return out.failure();
    return {};
}

// The file name is fixed, so a second call would overwrite what a running player is still reading;
// start_playing_with gives each player its own file.
Result<int> PulseServer::start_playing(std::span<const std::int16_t> samples) const {
    const std::string path = dir_ + "/background.raw";
    if (auto written = write_file(path, samples); !written) return written.failure();
    // Without the redirection the background player would hold the pipe open and run_command would
    // wait for it to end. The pid echoed is that of timeout, which passes a SIGTERM on to pacat.
    // The exit status is echo's, so a player that fails to start is not noticed here.
    auto out =
        run_command("env PULSE_SERVER=" + shell_quoted(address_) +
                    " pacat --playback --raw --device=quorvel_speakers --format=s16le --rate=48000 --channels=1 " +
                    shell_quoted(path) + " >/dev/null 2>&1 & echo $!");
    if (!out) return out.failure();
    try {
        return std::stoi(*out);
    } catch (const std::exception&) {
        return fail("no pid from the player: " + *out);
    }
}

Result<int> PulseServer::start_playing_with(std::span<const std::int16_t> samples,
                                            const std::string& pacat_options) const {
    std::string path = dir_ + "/player-XXXXXX";
    // mkstemp creates the file under a unique name written into path; only the name is needed, as
    // write_file opens it again.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return fail("cannot make a file for the player");
    ::close(fd);
    if (auto written = write_file(path, samples); !written) return written.failure();
    // The caller's options come after the defaults because pacat lets a later --device replace an
    // earlier one.
    auto out =
        run_command("env PULSE_SERVER=" + shell_quoted(address_) +
                    " pacat --playback --raw --device=quorvel_speakers --format=s16le --rate=48000 --channels=1 " +
                    pacat_options + " " + shell_quoted(path) + " >/dev/null 2>&1 & echo $!");
    if (!out) return out.failure();
    try {
        return std::stoi(*out);
    } catch (const std::exception&) {
        return fail("no pid from the player: " + *out);
    }
}

void PulseServer::stop_playing(int pid) const {
    // A pid of 0 or below would make kill signal a whole group of processes. The player's exit is
    // not waited for.
    if (pid > 0) ::kill(pid, SIGTERM);
}

Result<void> PulseServer::wait_until_heard(const std::string& output) const {
    // od prints one sample per line, with -v so that repeated values are not folded into "*", and
    // awk quits at the first one beyond 100 either way. That breaks the pipe and ends the
    // recording.
    auto out = run_command("env PULSE_SERVER=" + shell_quoted(address_) +
                           " parec --raw --device=" + shell_quoted(output + ".monitor") +
                           " --format=s16le --rate=16000 --channels=1"
                           " | od -An -v -td2 -w2 | awk '$1 > 100 || $1 < -100 { print \"heard\"; exit }'");
    if (!out) return out.failure();
    // If silence lasts until parec is killed, awk still exits with 0, so only the missing word
    // tells.
    if (out->find("heard") == std::string::npos) return fail("nothing was heard on " + output);
    return {};
}

Result<void> PulseServer::wait_until_rendering(const std::string& output) const {
    // Four 40 ms fragments of 16 kHz 16-bit mono: the sink has rendered at least once since.
    auto out = run_command("env PULSE_SERVER=" + shell_quoted(address_) +
                           " parec --raw --latency-msec=40 --device=" + shell_quoted(output + ".monitor") +
                           " --format=s16le --rate=16000 --channels=1 | head -c 5120 | wc -c");
    if (!out) return out.failure();
    // 16000 samples/s * 0.04 s * 2 bytes is 1280 bytes a fragment, 5120 for four. A recording cut
    // off by the time limit gives a smaller count, not a failed command.
    if (std::stoul(*out) < 5120) return fail(output + " rendered nothing");
    return {};
}

// No format options are needed, since paplay takes rate and channels from the file's header.
Result<void> PulseServer::play_file(const std::string& path) const {
    auto out = run_command("env PULSE_SERVER=" + shell_quoted(address_) + " paplay --device=quorvel_speakers " +
                           shell_quoted(path));
    if (!out) return out.failure();
    return {};
}

}  // namespace quorvel::testing
