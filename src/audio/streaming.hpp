#pragma once
// What one speaker's streaming task is given, and the shape of the task the supervisor runs.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_queue.hpp"
#include "audio/capture_config.hpp"
#include "audio/speaker.hpp"
#include "audio/stop_signal.hpp"
#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace quorvel::audio {

struct StreamInputs {
    platform::AppHandlePtr app;
    Speaker speaker;
    AudioReceiver queue;
    StopReceiver stop;
    std::int64_t interview_id = 0;
    CaptureConfig config;
};

// Runs until the stop signal. Fails when the connection cannot be made at all (a request that
// cannot be built, or a session stopped before any connection opened); otherwise ends with
// success.
using StreamingTask = std::function<boost::asio::awaitable<Result<void>>(StreamInputs)>;

}  // namespace quorvel::audio
