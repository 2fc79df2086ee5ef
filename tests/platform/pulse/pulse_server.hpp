#pragma once
// A private sound server for one test, the development stack's in a temporary folder:
// PulseAudio (dev/sound-server.sh) or, with QUORVEL_SOUND_SERVER=pipewire, PipeWire with its
// PulseAudio service (dev/pipewire-server.sh). Either has a null sink "quorvel_speakers"
// (48 kHz 16-bit stereo) and a pipe source "quorvel_mic" (16 kHz 16-bit mono) fed through a
// FIFO. PULSE_SERVER points at it while it lives.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quorvel::testing {

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // How PipeWire's graph is clocked; PulseAudio has no graph clock and ignores it.
    enum class Graph {
        // Follows its streams between 16 and 48 kHz, in cycles as short as they ask for.
        adaptive,
        // 16 kHz only, in 64 ms cycles: the pipe source reaches a 16 kHz recording sample for
        // sample (see dev/pipewire-server.sh).
        fixed_16k,
    };
    Result<void> start(Graph graph = Graph::adaptive);
    void stop();
    // pactl against this server; its standard output.
    Result<std::string> pactl(const std::string& args) const;
    // Loads a module; its index for `unload`.
    Result<std::string> load(const std::string& module_and_args) const;
    Result<void> unload(const std::string& index) const;
    // Unloads the first loaded module called `name` ("module-pipe-source").
    Result<void> unload_first(const std::string& name) const;
    // Writes 16-bit samples into the pipe source.
    Result<void> feed_mic(std::span<const std::int16_t> samples) const;
    // Plays 48 kHz mono 16-bit samples into the speakers and waits until they are played.
    Result<void> play(std::span<const std::int16_t> samples) const;
    // Starts playing 48 kHz mono 16-bit samples into the speakers and returns at once, with
    // the player's pid for `stop_playing`.
    Result<int> start_playing(std::span<const std::int16_t> samples) const;
    void stop_playing(int pid) const;
    // Like start_playing, with more pacat options ("--property=application.name=x" changes what
    // the player's stream says about itself, "--device=x" plays on another output); several may
    // play at once.
    Result<int> start_playing_with(std::span<const std::int16_t> samples, const std::string& pacat_options) const;
    // Waits until the monitor of `output` (the speakers unless told) carries sound (within the
    // command time limit). A player is heard only once the sink has played out what it had
    // rendered before the player came, up to its whole latency (2 s for an idle null sink); the
    // recording that listens asks for no latency, so the sink keeps the schedule its players
    // gave it.
    Result<void> wait_until_heard(const std::string& output = "quorvel_speakers") const;
    // Waits until `output` renders in short blocks: a new null sink renders its first block
    // as far ahead as it may (2 s) whatever latency is asked of it meanwhile, and follows the
    // request only from its next one.
    Result<void> wait_until_rendering(const std::string& output) const;
    // Plays a file (any format paplay reads) into the speakers and waits until it is played.
    Result<void> play_file(const std::string& path) const;

    // PipeWire rather than PulseAudio behind the PulseAudio protocol.
    bool pipewire() const { return pipewire_; }
    const std::string& dir() const { return dir_; }
    const std::string& address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    std::string mic_pipe_;
    bool pipewire_ = false;
};

// Runs a shell command with a time limit; its standard output.
Result<std::string> run_command(const std::string& command);

}  // namespace quorvel::testing
