#include "audio/system_audio_source.hpp"

#include <chrono>
#include <cstring>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/pcm.hpp"
#include "logging/log.hpp"
#include "permissions/probes.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {

namespace asio = boost::asio;

void SystemAudioHandler::on_sample_buffer(
    platform::OutputType type, const std::span<const platform::AudioBufferView>* buffers) {
    if (type != platform::OutputType::Audio || buffers == nullptr) return;
    for (const auto& buffer : *buffers) {
        if (buffer.data == nullptr || buffer.byte_size == 0) continue;
        // Little-endian float bytes; a trailing partial sample is ignored.
        std::vector<float> samples(buffer.byte_size / sizeof(float));
        if (!samples.empty()) std::memcpy(samples.data(), buffer.data, samples.size() * sizeof(float));
        sender_.try_send(i16_to_le_bytes(
            resample_to_16k_mono_i16(f32_to_i16_samples(samples), sample_rate_, channels_)));
    }
}

asio::awaitable<Result<void>> run_system_audio_capture(AudioSender sender,
                                                       platform::AppHandlePtr app,
                                                       SystemAudioDeps deps) {
    static const std::string kDenied =
        "Screen recording permission denied \u2014 system audio unavailable";
    // Jobs are named locals: g++ 12 destroys lambda temporaries inside co_await twice.
    auto probe = [access = deps.access] { return permissions::request_screen_recording(*access); };
    auto granted = co_await runtime::run_blocking(*deps.blocking_pool, std::move(probe));
    if (!granted || !*granted) co_return fail(kDenied);

    auto fetch = [capture = deps.capture] { return capture->shareable_content(); };
    auto content = co_await runtime::run_blocking(*deps.blocking_pool, std::move(fetch));
    if (!content) co_return fail("ScreenCaptureKit permission denied or unavailable: " + content.error());
    if (!content->ok()) {
        co_return fail("ScreenCaptureKit permission denied or unavailable: " + content->error());
    }
    const auto& displays = content->value().displays;
    if (displays.empty()) co_return fail("No displays found for ScreenCaptureKit");

    logging::audio().info("ScreenCaptureKit: capturing system audio from display");
    platform::SystemAudioStreamConfig config;
    config.sample_rate = kSystemAudioSampleRate;
    config.channel_count = kSystemAudioChannels;

    auto stream = deps.capture->create_stream(displays.front(), config);
    if (!stream) co_return fail("Failed to start ScreenCaptureKit: no stream");
    [[maybe_unused]] auto added = stream->add_stream_output(
        std::make_shared<SystemAudioHandler>(std::move(sender), kSystemAudioSampleRate,
                                             kSystemAudioChannels),
        platform::OutputType::Audio);
    // Start and stop wait for the backend's completion, so they go to the blocking pool.
    auto* raw_stream = stream.get();
    auto start = [raw_stream] { return raw_stream->start_capture(); };
    auto started = co_await runtime::run_blocking(*deps.blocking_pool, std::move(start));
    if (!started || !*started) {
        co_return fail("Failed to start ScreenCaptureKit: " +
                       (started ? started->error() : started.error()));
    }

    app->emit("system-audio-started",
              {{"sampleRate", kSystemAudioSampleRate}, {"channels", kSystemAudioChannels}});
    logging::audio().info("ScreenCaptureKit system audio capture started ({}Hz {}ch)",
                          kSystemAudioSampleRate, kSystemAudioChannels);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (session_running(deps.session)) {
        timer.expires_after(std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
    }

    auto stop = [raw_stream] { return raw_stream->stop_capture(); };
    auto stopped = co_await runtime::run_blocking(*deps.blocking_pool, std::move(stop));
    if (!stopped || !*stopped) {
        co_return fail("Failed to stop ScreenCaptureKit: " +
                       (stopped ? stopped->error() : stopped.error()));
    }
    co_return Result<void>{};
}

asio::awaitable<void> system_audio_task(AudioSender sender, platform::AppHandlePtr app,
                                        SystemAudioDeps deps) {
    auto outcome = co_await run_system_audio_capture(std::move(sender), app, std::move(deps));
    if (outcome) {
        logging::audio().info("ScreenCaptureKit capture ended normally");
        co_return;
    }
    logging::audio().error("ScreenCaptureKit failed: {}", outcome.error());
    app->emit("capture-warning", {{"code", "SCK_FAILED"},
                                  {"message", "System audio unavailable: " + outcome.error()}});
}

}  // namespace quorvel::audio
