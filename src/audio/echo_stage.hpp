#pragma once
// The microphone's echo stage: between the microphone's queue and its streaming task, it
// cancels the echo of what the computer plays, with the system audio's samples as the
// reference. It runs as a task of the run time, off the audio callbacks, and ends when the
// microphone's queue closes, which closes its own output.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/audio_queue.hpp"
#include "audio/capture_config.hpp"
#include "audio/echo_aligner.hpp"
#include "platform/echo_canceller.hpp"
#include "platform/output_route.hpp"

namespace quorvel::audio {

struct EchoStageDeps {
    EchoMode mode = EchoMode::Auto;
    platform::EchoCancellerFactory cancellers;   // empty in a build without one
    platform::OutputRouteProbePtr output_route;  // null where the output cannot be asked about
    boost::asio::thread_pool* blocking_pool = nullptr;
    EchoAlignerOptions options{};
    // How long the microphone's audio may wait for far-end audio still on its way.
    std::chrono::milliseconds max_far_wait{200};
};

// Decides once whether to cancel (and logs it), then passes every microphone sample on: in the
// chunks it came in when the canceller does not run, else in whole 10 ms frames, each cancelled
// or, while nothing has been heard on the far end lately ("auto"), exactly as it came.
boost::asio::awaitable<void> echo_stage(AudioReceiver mic, TimedReceiver far, AudioSender out, EchoStageDeps deps);

}  // namespace quorvel::audio
