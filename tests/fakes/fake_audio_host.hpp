#pragma once
// An audio host whose devices are described by the test. The test plays the platform's audio
// thread by pushing buffers into the running stream.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.hpp"

namespace quorvel::testing {

struct FakeDeviceInfo {
    std::optional<std::string> name = "Fake Mic";  // nothing: the name cannot be read
    bool input = true;
    std::optional<platform::InputConfig> config = platform::InputConfig{48000, 1, platform::SampleFormat::F32};
    std::string build_error;  // non-empty: building the stream fails with it
    std::string play_error;
};

struct FakeHostState {
    std::vector<FakeDeviceInfo> devices;
    std::optional<std::size_t> default_input = 0;  // under `lock` once a source runs
    std::string enumeration_error;                 // non-empty: enumeration fails with it

    // The running stream's callbacks; empty when no stream is alive.
    std::mutex lock;
    platform::DataCallback on_data;
    platform::StreamErrorCallback on_error;
    std::atomic<int> live_streams{0};
    std::atomic<int> hosts_made{0};

    bool push_i16(const std::vector<std::int16_t>& samples);
    bool push_f32(const std::vector<float>& samples);
    bool raise_error(const std::string& text);
    // Unplugs (nothing) or plugs in the default input device while a source runs.
    void set_default_input(std::optional<std::size_t> index);
};

platform::AudioHostFactory fake_host_factory(std::shared_ptr<FakeHostState> state);

}  // namespace quorvel::testing
