#pragma once
// The audio-device library the capture side stands on: a host, its devices, their default
// input configuration and input streams with data and error callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// Data callbacks run on the platform's real-time thread, once per captured buffer of
// interleaved samples. Error callbacks may run on any platform thread.
template <class Sample>
using DataCallbackOf = std::function<void(std::span<const Sample>)>;
// The kind of samples it holds is the kind the stream delivers.
using DataCallback = std::variant<DataCallbackOf<std::int16_t>, DataCallbackOf<float>>;
using StreamErrorCallback = std::function<void(const std::string&)>;

// Destroying the stream stops the device and frees both callbacks.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Result<void> play() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual Result<std::string> name() const = 0;
    // A device supports input when it reports at least one input configuration.
    virtual bool supports_input() const = 0;
    virtual Result<InputConfig> default_input_config() const = 0;
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                                    StreamErrorCallback on_error) = 0;

    // The same for callers that name the kind of samples they take.
    template <class Sample>
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                            std::type_identity_t<DataCallbackOf<Sample>> on_data,
                                                            StreamErrorCallback on_error) {
        return build_input_stream(config, DataCallback(std::in_place_type<DataCallbackOf<Sample>>, std::move(on_data)),
                                  std::move(on_error));
    }
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The system's default input device, or nothing when there is none.
    virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
    // Every device in the host's order; fails only when the enumeration itself fails.
    virtual Result<std::vector<std::unique_ptr<AudioDevice>>> devices() = 0;
};

// A fresh host per use: nothing about the devices is cached between calls.
using AudioHostFactory = std::function<std::unique_ptr<AudioHost>()>;

}  // namespace quorvel::platform
