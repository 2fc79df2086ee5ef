/*
 * Starts and stops a two-stream capture session. start_capture claims the session, puts a stop
 * sender in the shared slot, then wires the queues: system audio feeds the candidate stream and
 * the microphone the interviewer stream, by way of the echo stage when one is used. The capture
 * sides are launched before the supervisor that gets the streams. stop_capture takes the sender
 * out of the slot and fires it; the slot's lock guards that handover.
 */
#include "audio/capture_session.hpp"

#include <system_error>
#include <thread>

#include "audio/echo_plan.hpp"
#include "audio/echo_stage.hpp"
#include "audio/mic_source.hpp"
#include "audio/session_state.hpp"
#include "audio/streaming_supervisor.hpp"
#include "audio/system_audio_source.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {

Result<void> launch_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(std::string("cannot create a thread: ") + e.what());
    }
}

namespace {

// Undoes a half-started session: the streams are told to stop and the flag is cleared.
void roll_back(SessionId session) {
    std::optional<StopSender> sender;
    {
        auto& slot = STOP_TX();
        std::lock_guard guard(slot.lock);
        // Swapping under the lock leaves the slot empty, so at most one caller gets to fire this
        // sender, and send runs with the lock released.
        sender.swap(slot.sender);
    }
    if (sender) sender->send();
    sender.reset();
    end_session(session);
}

// With echo cancellation "off" the microphone's queue feeds its stream directly, exactly as
// converted; otherwise the echo stage stands between, fed by a tap on the system audio.
struct EchoWiring {
    // Empty when the echo stage is bypassed, since nothing would read the tapped samples.
    std::optional<TimedSender> far_tap;
    AudioReceiver interviewer;
};

Result<EchoWiring> wire_echo(EchoMode mode, AudioReceiver mic, const CaptureDeps& deps) {
    // A missing canceller factory bypasses the stage even for "on"; the microphone's receiver is
    // then handed on unchanged.
    if (mode == EchoMode::Off || !deps.echo_cancellers) {
        logging::audio().info("{}", describe(plan_echo(mode, static_cast<bool>(deps.echo_cancellers), nullptr)));
        return EchoWiring{std::nullopt, std::move(mic)};
    }
    auto far_queue = make_queue<TimedSamples>(kAudioQueueCapacity);
    if (!far_queue) return far_queue.failure();
    auto out_queue = make_audio_queue();
    if (!out_queue) return out_queue.failure();
    auto& [far_tx, far_rx] = far_queue.value();
    auto& [out_tx, out_rx] = out_queue.value();
    EchoStageDeps stage;
    stage.mode = mode;
    stage.cancellers = deps.echo_cancellers;
    stage.output_route = deps.output_route;
    // A plain pointer into the runtime, which therefore has to outlive the detached stage;
    // run_with sees to that by never freeing it.
    stage.blocking_pool = &deps.runtime->blocking_pool();
    deps.runtime->spawn(echo_stage(std::move(mic), std::move(far_rx), std::move(out_tx), std::move(stage)));
    return EchoWiring{std::move(far_tx), std::move(out_rx)};
}

}  // namespace

Result<std::string> start_capture(platform::AppHandlePtr app, const CaptureRequest& request, const CaptureDeps& deps) {
    // Claimed before anything is created, so a refused second start leaves the running session's
    // slot alone. Each failure after this point has to go through roll_back.
    auto session = begin_session();
    if (!session) return fail("Already recording");

    auto executor = deps.runtime->executor();
    StopSender stop = StopSender::create(executor);
    {
        auto& slot = STOP_TX();
        std::lock_guard guard(slot.lock);
        slot.sender.reset();
        slot.sender.emplace(stop);
    }

    auto mic_queue = make_audio_queue();
    auto system_queue = make_audio_queue();
    if (!mic_queue || !system_queue) {
        roll_back(*session);
        // If both queues failed, the microphone's error is the one reported.
        return fail("Cannot create the audio queues: " + (mic_queue ? system_queue.error() : mic_queue.error()));
    }
    auto& [mic_tx, mic_rx] = mic_queue.value();
    auto& [system_tx, system_rx] = system_queue.value();
    // Has to come before the system audio task is spawned, because that task takes the tap made
    // here.
    auto echo = wire_echo(request.echo_mode, std::move(mic_rx), deps);
    if (!echo) {
        roll_back(*session);
        return fail("Cannot create the audio queues: " + echo.error());
    }

    SystemAudioDeps system_deps;
    system_deps.capture = deps.system_audio;
    system_deps.access = deps.screen_access;
    system_deps.blocking_pool = &deps.runtime->blocking_pool();
    system_deps.session = *session;
    system_deps.far_tap = std::move(echo->far_tap);
    deps.runtime->spawn(system_audio_task(std::move(system_tx), app, std::move(system_deps)));

    auto launched =
        deps.launch_thread([tx = std::move(mic_tx), app, hosts = deps.audio_hosts, id = *session]() mutable {
            mic_thread_body(std::move(tx), std::move(app), std::move(hosts), id);
        });
    if (!launched) {
        roll_back(*session);
        return fail("Capture could not start: " + launched.error());
    }

    // Reached only once the microphone thread was launched, so a start that is rolled back is
    // never announced.
    app->emit("capture-started", {{"mic", true}, {"systemAudio", true}});

    // Both inputs subscribe while the local stop sender still exists; it is given up right after.
    StreamInputs interviewer{
        app, kInterviewer, std::move(echo->interviewer), stop.subscribe(), request.interview_id, request.config};
    StreamInputs candidate{app,           kCandidate, std::move(system_rx), stop.subscribe(), request.interview_id,
                           request.config};
    // From here the sender in the slot is the only one.
    { StopSender dropped = std::move(stop); }

    deps.runtime->spawn(
        streaming_supervisor(deps.streaming_task, std::move(interviewer), std::move(candidate), *session));
    return std::string("Capture started (mic + system audio)");
}

Result<std::string> stop_capture() {
    if (!IS_RECORDING.load(std::memory_order_acquire)) return fail("Not recording");
    std::optional<StopSender> sender;
    {
        auto& slot = STOP_TX();
        std::lock_guard guard(slot.lock);
        sender.swap(slot.sender);
    }
    // The slot can be empty if another caller took the sender first; stop_recording still runs
    // then.
    if (sender) {
        sender->send();
        sender.reset();  // the last sender: this also closes the signal
    }
    stop_recording();
    return std::string("Capture stopped");
}

}  // namespace quorvel::audio
