#include "audio/system_audio_source.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "audio/loop_wake.hpp"
#include "audio/pcm.hpp"
#include "audio/source_loss.hpp"
#include "audio/source_recovery.hpp"
#include "logging/log.hpp"
#include "permissions/probes.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {

namespace asio = boost::asio;

void SystemAudioHandler::on_sample_buffer(platform::OutputType type,
                                          const std::span<const platform::AudioBufferView>* buffers) {
    if (type != platform::OutputType::Audio || buffers == nullptr) return;
    for (const auto& buffer : *buffers) {
        if (buffer.data == nullptr || buffer.byte_size == 0) continue;
        // Little-endian float bytes; a trailing partial sample is ignored.
        std::vector<float> samples(buffer.byte_size / sizeof(float));
        if (!samples.empty()) std::memcpy(samples.data(), buffer.data, samples.size() * sizeof(float));
        auto pcm = resample_to_16k_mono_i16(f32_to_i16_samples(samples), sample_rate_, channels_);
        sender_.try_send(i16_to_le_bytes(pcm));
        if (far_tap_ && !pcm.empty()) {
            // Delivered as soon as its last sample was recorded: the first one was that long ago.
            const auto span = std::chrono::nanoseconds(static_cast<std::int64_t>(pcm.size()) * 62500);
            far_tap_->try_send(TimedSamples{CaptureClock::now() - span, std::move(pcm)});
        }
    }
}

namespace {

// A started stream, and where it reports stopping by itself.
struct RunningStream {
    std::shared_ptr<SourceLoss> loss;
    std::unique_ptr<platform::SystemAudioStream> stream;

    // The backend records every output at once: no one device to name.
    std::string where() const { return {}; }
};

// Lists the outputs the backend can record, makes a stream on the first one whose handler holds
// a copy of `sender`, watches it for stopping by itself, and starts it.
asio::awaitable<Result<RunningStream>> open_first_output(const AudioSender& sender, const SystemAudioDeps& deps,
                                                         std::shared_ptr<LoopWake> wake) {
    // Jobs are named locals: g++ 12 destroys lambda temporaries inside co_await twice.
    auto fetch = [capture = deps.capture] { return capture->shareable_content(); };
    auto content = co_await runtime::run_blocking(*deps.blocking_pool, std::move(fetch));
    if (!content) co_return fail("ScreenCaptureKit permission denied or unavailable: " + content.error());
    const auto& outputs = content->outputs;
    if (outputs.empty()) co_return fail("No displays found for ScreenCaptureKit");

    logging::audio().info("ScreenCaptureKit: capturing system audio from display");
    platform::SystemAudioStreamConfig config;
    config.sample_rate = kSystemAudioSampleRate;
    config.channel_count = kSystemAudioChannels;

    auto stream = deps.capture->create_stream(outputs.front(), config);
    if (!stream) co_return fail("Failed to start ScreenCaptureKit: no stream");
    [[maybe_unused]] auto added = stream->add_stream_output(
        std::make_shared<SystemAudioHandler>(sender, kSystemAudioSampleRate, kSystemAudioChannels, deps.far_tap),
        platform::OutputType::Audio);
    auto loss = std::make_shared<SourceLoss>(std::move(wake));
    stream->set_delegate(loss);
    // Start and stop wait for the backend's completion, so they go to the blocking pool.
    auto* raw_stream = stream.get();
    auto start = [raw_stream] { return raw_stream->start_capture(); };
    auto started = co_await runtime::run_blocking(*deps.blocking_pool, std::move(start));
    if (!started) co_return fail("Failed to start ScreenCaptureKit: " + started.error());
    co_return RunningStream{std::move(loss), std::move(stream)};
}

}  // namespace

asio::awaitable<Result<void>> run_system_audio_capture(AudioSender sender, platform::AppHandlePtr app,
                                                       SystemAudioDeps deps) {
    static const std::string kDenied = "Screen recording permission denied \u2014 system audio unavailable";
    auto probe = [access = deps.access] { return permissions::request_screen_recording(*access); };
    auto granted = co_await runtime::run_blocking(*deps.blocking_pool, std::move(probe));
    if (!granted || !*granted) co_return fail(kDenied);
    // A session already over (a quick start and stop) opens nothing: each open and stop would
    // take the blocking pool from the sessions after it.
    if (!session_running(deps.session)) co_return Result<void>{};

    auto wake = std::make_shared<TaskWake>(co_await asio::this_coro::executor);
    const SessionWatch watch(wake);

    // A stream that cannot be started at the start stays off for the session.
    auto opened = co_await open_first_output(sender, deps, wake);
    if (!opened) co_return opened.failure();
    RecoveringSource<RunningStream> source(std::move(opened.value()), app, kSystemAudioWarnings, deps.session,
                                           deps.wake_bound);

    app->emit("system-audio-started", {{"sampleRate", kSystemAudioSampleRate}, {"channels", kSystemAudioChannels}});
    logging::audio().info("ScreenCaptureKit system audio capture started ({}Hz {}ch)", kSystemAudioSampleRate,
                          kSystemAudioChannels);

    // A stream that stops by itself later is reopened, on whatever is then the default output,
    // until the session ends. `sender` stays here meanwhile, so the queue never closes in a gap.
    while (source.session_runs()) {
        auto step = source.next();
        if (step.reopen) {
            auto reopened = co_await open_first_output(sender, deps, wake);
            source.reopened(std::move(reopened));
            continue;  // an attempt may take a while: look at the session before sleeping
        }
        co_await wake->wait_until(step.wait_until);
    }
    auto& running = source.current();
    if (!running) co_return Result<void>{};

    auto* raw_stream = running->stream.get();
    auto stop = [raw_stream] { return raw_stream->stop_capture(); };
    auto stopped = co_await runtime::run_blocking(*deps.blocking_pool, std::move(stop));
    if (!stopped) co_return fail("Failed to stop ScreenCaptureKit: " + stopped.error());
    co_return Result<void>{};
}

asio::awaitable<void> system_audio_task(AudioSender sender, platform::AppHandlePtr app, SystemAudioDeps deps) {
    auto outcome = co_await run_system_audio_capture(std::move(sender), app, std::move(deps));
    if (outcome) {
        logging::audio().info("ScreenCaptureKit capture ended normally");
        co_return;
    }
    logging::audio().error("ScreenCaptureKit failed: {}", outcome.error());
    app->emit("capture-warning", {{"code", "SCK_FAILED"}, {"message", "System audio unavailable: " + outcome.error()}});
}

}  // namespace quorvel::audio
