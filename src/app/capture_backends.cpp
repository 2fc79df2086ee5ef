#include "app/capture_backends.hpp"

#include "platform/default_backends.hpp"

namespace quorvel::app {

audio::CaptureDeps platform_capture_deps() {
    auto platform = platform::default_audio_backends();
    audio::CaptureDeps deps;
    deps.audio_hosts = platform.audio_hosts;
    deps.system_audio = platform.system_audio;
    deps.screen_access = platform.screen_access;
    deps.streaming_task = [](audio::StreamInputs) -> boost::asio::awaitable<Result<void>> {
        co_return fail("STT streaming is not part of this build yet");
    };
    return deps;
}

}  // namespace quorvel::app
