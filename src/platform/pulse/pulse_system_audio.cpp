#include "platform/pulse/pulse_system_audio.hpp"

#include "platform/pulse/monitor_latency_hold.hpp"
#include "platform/pulse/own_streams.hpp"
#include "platform/pulse/pulse_foreign_audio.hpp"
#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_queries.hpp"

namespace quorvel::platform::pulse {

namespace {

class PulseSystemAudioStream final : public SystemAudioStream {
public:
    explicit PulseSystemAudioStream(const SystemAudioStreamConfig& config) : config_(config) {}

    Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
        if (type != OutputType::Audio) return {};  // there is no picture to deliver
        audio_output_ = std::move(output);
        return {};
    }

    Result<void> start_capture() override {
        // Every output is recorded, whichever display was picked: what the computer plays is
        // what its call plays, on whatever device the user chose for it.
        auto loop = PulseMainLoop::connect();
        if (!loop) return loop.failure();
        const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, config_.sample_rate,
                                    static_cast<std::uint8_t>(config_.channel_count)};
        if (!pa_sample_spec_valid(&sample)) return fail("the sound server cannot record this format");
        const std::uint32_t channels = config_.channel_count;
        auto on_fragment = [output = audio_output_, channels](const void* data, std::size_t bytes) {
            if (!output) return;
            const AudioBufferView buffer{data, bytes, channels};
            const std::span<const AudioBufferView> list(&buffer, 1);
            output->on_sample_buffer(OutputType::Audio, &list);
        };
        auto own = config_.excludes_current_process_audio ? OwnProcess::current() : OwnProcess::nobody();
        auto record = PulseForeignAudio::open(*loop, sample, std::move(own), std::move(on_fragment),
                                              [this](const std::string& error) { stopped_with_error(error); });
        if (!record) return record.failure();
        if (auto started = (*record)->start(); !started) return started;
        record_ = std::move(record.value());
        return {};
    }

    Result<void> stop_capture() override {
        if (!record_) return {};
        return record_->stop();
    }

private:
    SystemAudioStreamConfig config_;
    std::shared_ptr<StreamOutput> audio_output_;
    std::unique_ptr<PulseForeignAudio> record_;
};

class PulseSystemAudio final : public SystemAudioCapture {
public:
    Result<ShareableContent> shareable_content() override {
        auto loop = PulseMainLoop::connect();
        if (!loop) return loop.failure();
        auto guard = (*loop)->lock();
        auto defaults = query_defaults(**loop);
        if (!defaults) return defaults.failure();
        auto sinks = query_sinks(**loop);
        if (!sinks) return sinks.failure();
        ShareableContent content;
        for (const auto& sink : *sinks) {
            auto output = OutputDevice{sink.name};
            if (sink.name == defaults->sink) {
                content.outputs.insert(content.outputs.begin(), std::move(output));
            } else {
                content.outputs.push_back(std::move(output));
            }
        }
        return content;
    }

    std::unique_ptr<SystemAudioStream> create_stream(const OutputDevice&,
                                                     const SystemAudioStreamConfig& config) override {
        return std::make_unique<PulseSystemAudioStream>(config);
    }

private:
    // From the start, so that the output never renders far ahead of what a capture can get.
    MonitorLatencyHold hold_;
};

}  // namespace

SystemAudioCapturePtr pulse_system_audio() { return std::make_shared<PulseSystemAudio>(); }

}  // namespace quorvel::platform::pulse
