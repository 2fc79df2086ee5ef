#pragma once
// The capture commands: start a session of two streams (microphone as "interviewer", system
// audio as "candidate") and stop it.

#include <cstdint>
#include <functional>
#include <string>

#include "audio/capture_config.hpp"
#include "audio/streaming.hpp"
#include "platform/app_handle.hpp"
#include "platform/audio_host.hpp"
#include "platform/echo_canceller.hpp"
#include "platform/output_route.hpp"
#include "platform/system_audio.hpp"
#include "util/result.hpp"

namespace quorvel::runtime {
class Runtime;
}

namespace quorvel::audio {

// Starts `body` on a new detached OS thread with the default stack size.
using ThreadLauncher = std::function<Result<void>(std::function<void()> body)>;
Result<void> launch_detached_thread(std::function<void()> body);

// What a session is built from; the front end assembles it once.
struct CaptureDeps {
    runtime::Runtime* runtime = nullptr;
    platform::AudioHostFactory audio_hosts;
    platform::SystemAudioCapturePtr system_audio;
    platform::ScreenCaptureAccessPtr screen_access;
    StreamingTask streaming_task;
    ThreadLauncher launch_thread = launch_detached_thread;
    // What the page's settings fall back to: read where its call is decoded.
    CaptureDefaults defaults;
    // The microphone's echo canceller and what tells headphones from speakers; either may be
    // missing, and then the microphone's stream is never cancelled or its output never known.
    platform::EchoCancellerFactory echo_cancellers;
    platform::OutputRouteProbePtr output_route;
};

Result<std::string> start_capture(platform::AppHandlePtr app, const CaptureRequest& request, const CaptureDeps& deps);

Result<std::string> stop_capture();

}  // namespace quorvel::audio
