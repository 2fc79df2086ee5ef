#include "platform/pulse/pulse_system_audio.hpp"

#include "platform/pulse/monitor_latency_hold.hpp"
#include "platform/pulse/own_streams.hpp"
#include "platform/pulse/pulse_foreign_audio.hpp"
#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_queries.hpp"
#include "platform/pulse/recording_standby.hpp"

namespace quorvel::platform::pulse {

namespace {

// What the app records unless a capture asks otherwise: the sample of the default configuration.
const pa_sample_spec kUsualSample{PA_SAMPLE_FLOAT32LE, SystemAudioStreamConfig{}.sample_rate,
                                  static_cast<std::uint8_t>(SystemAudioStreamConfig{}.channel_count)};

class PulseSystemAudioStream final : public SystemAudioStream {
public:
    PulseSystemAudioStream(const SystemAudioStreamConfig& config, std::shared_ptr<RecordingStandby> standby)
        : config_(config), standby_(std::move(standby)) {}

    ~PulseSystemAudioStream() override {
        if (!record_) return;
        (void)record_->stop();
        standby_->give_back(std::move(record_));
    }

    Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) override {
        if (type != OutputType::Audio) return {};  // there is no picture to deliver
        audio_output_ = std::move(output);
        return {};
    }

    Result<void> start_capture() override {
        // Every output is recorded, whichever display was picked: what the computer plays is
        // what its call plays, on whatever device the user chose for it.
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
        auto on_failure = [this](const std::string& error) { stopped_with_error(error); };
        if (!record_) record_ = standby_->take(sample, config_.excludes_current_process_audio);
        if (record_) {
            if (record_->start(on_fragment, on_failure)) return {};
            record_.reset();  // its server went meanwhile: a new connection tells how it stands now
        }
        auto loop = PulseMainLoop::connect();
        if (!loop) return loop.failure();
        auto own = config_.excludes_current_process_audio ? OwnProcess::current() : OwnProcess::nobody();
        auto record = PulseForeignAudio::open(*loop, sample, std::move(own));
        if (!record) return record.failure();
        if (auto started = (*record)->start(std::move(on_fragment), std::move(on_failure)); !started) return started;
        record_ = std::move(record.value());
        return {};
    }

    Result<void> stop_capture() override {
        if (!record_) return {};
        return record_->stop();
    }

private:
    SystemAudioStreamConfig config_;
    std::shared_ptr<RecordingStandby> standby_;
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
        return std::make_unique<PulseSystemAudioStream>(config, standby_);
    }

private:
    // From the start, so that the output never renders far ahead of what a capture can get.
    MonitorLatencyHold hold_;
    // From the start too, so that the first capture finds its recordings set up.
    std::shared_ptr<RecordingStandby> standby_ = RecordingStandby::make(kUsualSample);
};

}  // namespace

SystemAudioCapturePtr pulse_system_audio() { return std::make_shared<PulseSystemAudio>(); }

}  // namespace quorvel::platform::pulse
