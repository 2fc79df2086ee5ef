#include "audio/mic_source.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "audio/loop_wake.hpp"
#include "audio/pcm.hpp"
#include "audio/source_loss.hpp"
#include "audio/source_recovery.hpp"
#include "logging/log.hpp"

namespace quorvel::audio {

using platform::SampleFormat;

namespace {

// A running input stream on the default device, and where its loss will be reported.
// Declared so that the stream is released first.
struct OpenMic {
    std::string name;
    std::shared_ptr<SourceLoss> loss;
    std::unique_ptr<platform::InputStream> stream;

    const std::string& where() const { return name; }
};

// 16-bit samples are resampled as they come; floats are converted first.
std::span<const std::int16_t> as_i16(std::span<const std::int16_t> samples) { return samples; }
std::vector<std::int16_t> as_i16(std::span<const float> samples) { return f32_to_i16_samples(samples); }

// The callbacks run on the platform's real-time thread: convert, offer, return.
template <class Sample>
Result<std::unique_ptr<platform::InputStream>> build_mic_stream(platform::AudioDevice& device,
                                                                const platform::InputConfig& input,
                                                                const AudioSender& sender,
                                                                platform::StreamErrorCallback on_error) {
    return device.build_input_stream<Sample>(
        input,
        [tx = sender, rate = input.sample_rate, channels = input.channels](std::span<const Sample> samples) mutable {
            tx.try_send(i16_to_le_bytes(resample_to_16k_mono_i16(as_i16(samples), rate, channels)));
        },
        std::move(on_error));
}

// Finds the default input device, logs its name and configuration, builds a stream in the
// device's sample format whose callbacks hold copies of `sender`, and starts it.
Result<OpenMic> open_default_mic(const AudioSender& sender, const platform::AudioHostFactory& hosts,
                                 const std::shared_ptr<LoopWake>& wake) {
    auto host = hosts();
    auto device = host->default_input_device();
    if (!device) return fail("No input device found");

    auto name = device->name();
    if (!name) return name.failure();
    logging::audio().info("Mic device: {}", *name);

    auto config = device->default_input_config();
    if (!config) return config.failure();
    const platform::InputConfig input = *config;
    logging::audio().info("Mic config: {}Hz {}ch {}", input.sample_rate, input.channels,
                          platform::sample_format_name(input.format));

    // A stream error means the device is gone: the report wakes the thread.
    auto loss = std::make_shared<SourceLoss>(wake);
    auto on_error = [loss](const std::string& error) {
        logging::audio().error("Mic stream error: {}", error);
        loss->report(error);
    };
    Result<std::unique_ptr<platform::InputStream>> stream = fail("");
    if (input.format == SampleFormat::I16) {
        stream = build_mic_stream<std::int16_t>(*device, input, sender, std::move(on_error));
    } else if (input.format == SampleFormat::F32) {
        stream = build_mic_stream<float>(*device, input, sender, std::move(on_error));
    } else {
        return fail(std::string("Unsupported mic sample format: ") +
                    std::string(platform::sample_format_name(input.format)));
    }
    if (!stream) return stream.failure();
    if (auto played = (*stream)->play(); !played) return played.failure();
    return OpenMic{std::move(*name), std::move(loss), std::move(stream.value())};
}

}  // namespace

Result<void> run_mic_capture(AudioSender sender, platform::AppHandlePtr app, const platform::AudioHostFactory& hosts,
                             SessionId session, std::chrono::milliseconds wake_bound) {
    auto wake = std::make_shared<ThreadWake>();
    const SessionWatch watch(wake);

    // A device that cannot be opened at the start stays off for the session.
    auto opened = open_default_mic(sender, hosts, wake);
    if (!opened) return opened.failure();
    app->emit("mic-started", {{"device", opened->name}});

    // A device lost later is reopened, on whatever is then the default input, until the
    // session ends. `sender` stays here meanwhile, so the queue never closes in a gap.
    RecoveringSource<OpenMic> mic(std::move(opened.value()), app, kMicWarnings, session, wake_bound);
    while (mic.session_runs()) {
        auto step = mic.next();
        if (step.reopen) {
            mic.reopened(open_default_mic(sender, hosts, wake));
            continue;  // an attempt may take a while: look at the session before sleeping
        }
        wake->wait_until(step.wait_until);
    }

    // Release order: the stream (and the callbacks' sender clones), the name, the sender.
    mic.current().reset();
    return {};
}

void mic_thread_body(AudioSender sender, platform::AppHandlePtr app, platform::AudioHostFactory hosts,
                     SessionId session, std::chrono::milliseconds wake_bound) {
    auto outcome = run_mic_capture(std::move(sender), app, hosts, session, wake_bound);
    if (!outcome) {
        logging::audio().error("Mic capture error: {}", outcome.error());
        app->emit("capture-warning", {{"code", "MIC_FAILED"}, {"message", "Mic unavailable: " + outcome.error()}});
    }
}

}  // namespace quorvel::audio
