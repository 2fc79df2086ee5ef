#include "audio/mic_source.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "audio/pcm.hpp"
#include "logging/log.hpp"

namespace quorvel::audio {

using platform::SampleFormat;

Result<void> run_mic_capture(AudioSender sender, platform::AppHandlePtr app,
                             const platform::AudioHostFactory& hosts, SessionId session) {
    auto host = hosts();
    auto device = host->default_input_device();
    if (!device) return fail("No input device found");

    auto name = device->name();
    if (!name) return Error{name.error()};
    logging::audio().info("Mic device: {}", *name);

    auto config = device->default_input_config();
    if (!config) return Error{config.error()};
    const platform::InputConfig input = *config;
    logging::audio().info("Mic config: {}Hz {}ch {}", input.sample_rate, input.channels,
                          platform::sample_format_name(input.format));

    // The callbacks run on the platform's real-time thread: convert, offer, return.
    auto on_error = [](const std::string& error) {
        logging::audio().error("Mic stream error: {}", error);
    };
    Result<std::unique_ptr<platform::InputStream>> stream = fail("");
    if (input.format == SampleFormat::I16) {
        stream = device->build_input_stream_i16(
            input,
            [tx = sender, rate = input.sample_rate, channels = input.channels](
                std::span<const std::int16_t> samples) mutable {
                tx.try_send(i16_to_le_bytes(resample_to_16k_mono_i16(samples, rate, channels)));
            },
            on_error);
    } else if (input.format == SampleFormat::F32) {
        stream = device->build_input_stream_f32(
            input,
            [tx = sender, rate = input.sample_rate, channels = input.channels](
                std::span<const float> samples) mutable {
                tx.try_send(i16_to_le_bytes(
                    resample_to_16k_mono_i16(f32_to_i16_samples(samples), rate, channels)));
            },
            on_error);
    } else {
        return fail(std::string("Unsupported mic sample format: ") +
                    std::string(platform::sample_format_name(input.format)));
    }
    if (!stream) return Error{stream.error()};
    if (auto played = (*stream)->play(); !played) return played;

    app->emit("mic-started", {{"device", *name}});

    while (session_running(session)) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Release order: the stream (and the callbacks' sender clone), the name, the sender.
    stream.value().reset();
    return {};
}

void mic_thread_body(AudioSender sender, platform::AppHandlePtr app,
                     platform::AudioHostFactory hosts, SessionId session) {
    auto outcome = run_mic_capture(std::move(sender), app, hosts, session);
    if (!outcome) {
        logging::audio().error("Mic capture error: {}", outcome.error());
        app->emit("capture-warning",
                  {{"code", "MIC_FAILED"}, {"message", "Mic unavailable: " + outcome.error()}});
    }
}

}  // namespace quorvel::audio
