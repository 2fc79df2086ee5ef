/*
 * Presents the sound server's sources as audio devices and opens recordings on them. The host
 * connects on first use and hands that one connection to each device it creates, along with what
 * the server said of the source at that moment. A device later finds its source again by name,
 * both to ask for its current format and to record from it. The queries here run with the
 * connection's lock held.
 */
#include "platform/pulse/pulse_audio_host.hpp"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/pulse/pulse_input_config.hpp"
#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_queries.hpp"
#include "platform/pulse/pulse_record_stream.hpp"

namespace quorvel::platform::pulse {

namespace {

class PulseInputStream final : public InputStream {
public:
    explicit PulseInputStream(std::unique_ptr<PulseRecordStream> stream) : stream_(std::move(stream)) {}
    Result<void> play() override { return stream_->start(); }

private:
    std::unique_ptr<PulseRecordStream> stream_;
};

// In the machine's byte order, so that a fragment is read in place as samples.
template <class Sample>
constexpr pa_sample_format_t server_format() {
    if constexpr (std::is_same_v<Sample, float>) {
        return PA_SAMPLE_FLOAT32NE;
    } else {
        // Another sample type stops the build here instead of being recorded in the wrong format.
        static_assert(std::is_same_v<Sample, std::int16_t>);
        return PA_SAMPLE_S16NE;
    }
}

class PulseDevice final : public AudioDevice {
public:
    PulseDevice(PulseMainLoopPtr loop, SourceInfo info) : loop_(std::move(loop)), info_(std::move(info)) {}

    Result<std::string> name() const override { return info_.description.empty() ? info_.name : info_.description; }

    bool supports_input() const override { return !info_.is_monitor; }

    // Asked afresh: the source may have changed or gone since it was listed.
    Result<InputConfig> default_input_config() const override {
        auto guard = loop_->lock();
        auto source = query_source(*loop_, info_.name);
        if (!source) return source.failure();
        // The query itself worked but found no such source, which is told apart from a failed
        // query above.
        if (!*source) return fail("the sound server no longer has the source " + info_.name);
        return input_config_for((*source)->sample);
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                            StreamErrorCallback on_error) override {
        // The alternative held by `on_data` picks the sample type; `config` gives only the rate
        // and the channels.
        return std::visit([&](auto& typed) { return open(config, std::move(typed), std::move(on_error)); }, on_data);
    }

private:
    template <class Sample>
    Result<std::unique_ptr<InputStream>> open(const InputConfig& config, DataCallbackOf<Sample> on_data,
                                              StreamErrorCallback on_error) {
        const pa_sample_spec sample{server_format<Sample>(), config.sample_rate,
                                    static_cast<std::uint8_t>(config.channels)};
        // The cast above keeps only the low eight bits, so 258 channels would pass as a valid 2;
        // the uncast count is therefore checked too.
        if (!pa_sample_spec_valid(&sample) || config.channels > PA_CHANNELS_MAX) {
            return fail("the sound server cannot record " + std::to_string(config.sample_rate) + " Hz with " +
                        std::to_string(config.channels) + " channels");
        }
        auto on_fragment = [on_data = std::move(on_data)](const void* data, std::size_t bytes) {
            // The length counts samples across all channels, not frames: 1024 bytes of stereo
            // float are 256 samples, or 128 frames.
            on_data({static_cast<const Sample*>(data), bytes / sizeof(Sample)});
        };
        auto stream = PulseRecordStream::open(loop_, info_.name, sample, std::move(on_fragment), std::move(on_error));
        if (!stream) return stream.failure();
        return std::unique_ptr<InputStream>(std::make_unique<PulseInputStream>(std::move(stream.value())));
    }

    PulseMainLoopPtr loop_;
    SourceInfo info_;
};

class PulseHost final : public AudioHost {
public:
    std::unique_ptr<AudioDevice> default_input_device() override {
        auto loop = connection();
        if (!loop) return nullptr;
        auto guard = (*loop)->lock();
        auto defaults = query_defaults(**loop);
        // Null is the answer for a failed connection or query as well as for a missing default, so
        // a caller cannot tell them apart.
        if (!defaults || defaults->source.empty()) return nullptr;
        auto source = query_source(**loop, defaults->source);
        if (!source || !*source || (*source)->is_monitor) return nullptr;
        return std::make_unique<PulseDevice>(*loop, std::move(**source));
    }

    Result<std::vector<std::unique_ptr<AudioDevice>>> devices() override {
        auto loop = connection();
        if (!loop) return loop.failure();
        auto guard = (*loop)->lock();
        auto sources = query_sources(**loop);
        if (!sources) return sources.failure();
        std::vector<std::unique_ptr<AudioDevice>> out;
        // Monitors are listed too; supports_input() tells them from real inputs.
        for (auto& source : *sources) out.push_back(std::make_unique<PulseDevice>(*loop, std::move(source)));
        return out;
    }

private:
    Result<PulseMainLoopPtr> connection() {
        // The result is kept whether it is a connection or a failure, so a host that failed to
        // connect reports the same failure on later calls and does not try again.
        if (!loop_) loop_.emplace(PulseMainLoop::connect());
        return *loop_;
    }

    std::optional<Result<PulseMainLoopPtr>> loop_;
};

}  // namespace

// Making a host does not touch the server; a new attempt to connect takes a new host from this
// factory.
AudioHostFactory pulse_audio_hosts() {
    return [] { return std::unique_ptr<AudioHost>(std::make_unique<PulseHost>()); };
}

}  // namespace quorvel::platform::pulse
