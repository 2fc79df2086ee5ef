#include "app/capture_backends.hpp"

#include "platform/default_backends.hpp"
#include "platform/tls.hpp"
#include "stream/websocket_stream.hpp"

namespace quorvel::app {

audio::CaptureDeps platform_capture_deps() {
    auto platform = platform::default_audio_backends();
    audio::CaptureDeps deps;
    deps.audio_hosts = platform.audio_hosts;
    deps.system_audio = platform.system_audio;
    deps.screen_access = platform.screen_access;
    stream::StreamSettings streaming;
    streaming.tls = [] { return platform::make_openssl_tls_client(); };
    deps.streaming_task = stream::websocket_streaming_task(streaming);
    return deps;
}

}  // namespace quorvel::app
