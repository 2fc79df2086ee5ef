#pragma once
// The system-audio source: what the computer plays, one chunk per audio buffer, labelled
// "candidate".

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/audio_queue.hpp"
#include "audio/loop_wake.hpp"
#include "audio/session_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/system_audio.hpp"
#include "util/result.hpp"

namespace quorvel::audio {

inline constexpr std::uint32_t kSystemAudioSampleRate = 48000;
inline constexpr std::uint16_t kSystemAudioChannels = 1;

// The stream output: turns every audio buffer into one chunk and offers it without waiting;
// with a far-end tap, the same samples with the time of their first one go there too.
class SystemAudioHandler final : public platform::StreamOutput {
public:
    SystemAudioHandler(AudioSender sender, std::uint32_t sample_rate, std::uint16_t channels,
                       std::optional<TimedSender> far_tap = std::nullopt)
        : sender_(std::move(sender)), far_tap_(std::move(far_tap)), sample_rate_(sample_rate), channels_(channels) {}

    void on_sample_buffer(platform::OutputType type,
                          const std::span<const platform::AudioBufferView>* buffers) override;

private:
    AudioSender sender_;
    std::optional<TimedSender> far_tap_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
};

struct SystemAudioDeps {
    platform::SystemAudioCapturePtr capture;
    platform::ScreenCaptureAccessPtr access;
    boost::asio::thread_pool* blocking_pool = nullptr;
    SessionId session = 0;
    std::chrono::milliseconds wake_bound = kLoopWakeBound;  // caps each wait of the source's loop
    std::optional<TimedSender> far_tap;                     // the echo canceller's reference, if any
};

// Records what the computer plays (opened on the first output) until the session ends. A
// failure to start fails the call; a stream that stops by itself later is told to the page and
// reopened on the then default output while the session runs.
boost::asio::awaitable<Result<void>> run_system_audio_capture(AudioSender sender, platform::AppHandlePtr app,
                                                              SystemAudioDeps deps);

// The system-audio task: runs the source and reports its outcome to the log and the page.
boost::asio::awaitable<void> system_audio_task(AudioSender sender, platform::AppHandlePtr app, SystemAudioDeps deps);

}  // namespace quorvel::audio
