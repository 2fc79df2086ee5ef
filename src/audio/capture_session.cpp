#include "audio/capture_session.hpp"

#include <system_error>
#include <thread>

#include "audio/capture_config.hpp"
#include "audio/mic_source.hpp"
#include "audio/session_state.hpp"
#include "audio/streaming_supervisor.hpp"
#include "audio/system_audio_source.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::audio {

Result<void> launch_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(std::string("cannot create the microphone thread: ") + e.what());
    }
}

namespace {

// Undoes a half-started session: the streams are told to stop and the flag is cleared.
void roll_back(SessionId session) {
    std::optional<StopSender> sender;
    {
        auto& slot = STOP_TX();
        std::lock_guard guard(slot.lock);
        sender.swap(slot.sender);
    }
    if (sender) sender->send();
    sender.reset();
    end_session(session);
}

}  // namespace

Result<std::string> start_capture(platform::AppHandlePtr app, std::int64_t interview_id, const nlohmann::json& config,
                                  const CaptureDeps& deps) {
    auto session = begin_session();
    if (!session) return fail("Already recording");

    CaptureConfig settings = read_capture_config(config, deps.defaults);

    auto executor = deps.runtime->executor();
    StopSender stop = StopSender::create(executor);
    {
        auto& slot = STOP_TX();
        std::lock_guard guard(slot.lock);
        slot.sender.reset();
        slot.sender.emplace(stop);
    }

    auto mic_queue = make_audio_queue();
    auto sck_queue = make_audio_queue();
    if (!mic_queue || !sck_queue) {
        roll_back(*session);
        return fail("Cannot create the audio queues: " + (mic_queue ? sck_queue.error() : mic_queue.error()));
    }
    auto& [mic_tx, mic_rx] = mic_queue.value();
    auto& [sck_tx, sck_rx] = sck_queue.value();

    deps.runtime->spawn(system_audio_task(
        std::move(sck_tx), app,
        SystemAudioDeps{deps.system_audio, deps.screen_access, &deps.runtime->blocking_pool(), *session}));

    auto launched =
        deps.launch_thread([tx = std::move(mic_tx), app, hosts = deps.audio_hosts, id = *session]() mutable {
            mic_thread_body(std::move(tx), std::move(app), std::move(hosts), id);
        });
    if (!launched) {
        roll_back(*session);
        return fail("Capture could not start: " + launched.error());
    }

    app->emit("capture-started", {{"mic", true}, {"systemAudio", true}});

    StreamInputs interviewer{app, kInterviewer, std::move(mic_rx), stop.subscribe(), interview_id, settings};
    StreamInputs candidate{app, kCandidate, std::move(sck_rx), stop.subscribe(), interview_id, std::move(settings)};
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
    if (sender) {
        sender->send();
        sender.reset();  // the last sender: this also closes the signal
    }
    stop_recording();
    return std::string("Capture stopped");
}

}  // namespace quorvel::audio
