#include "app/capture_backends.hpp"

#include "build_config.hpp"
#include "platform/linux/tls_openssl.hpp"
#include "platform/wav/wav_backends.hpp"
#include "stream/websocket_stream.hpp"
#ifdef QUORVEL_USE_PULSE
#include "platform/pulse/pulse_audio_host.hpp"
#include "platform/pulse/pulse_output_route.hpp"
#include "platform/pulse/pulse_system_audio.hpp"
#endif
#ifdef QUORVEL_USE_WEBRTC
#include "platform/webrtc/webrtc_echo_canceller.hpp"
#endif

namespace quorvel::app {

audio::CaptureDefaults capture_defaults() { return {build_config::kDefaultSttProxyUrl}; }

audio::CaptureDeps capture_deps(const BackendChoice& choice) {
    audio::CaptureDeps deps;
#ifdef QUORVEL_USE_PULSE
    // The sound server serves PulseAudio and PipeWire desktops alike. Reading its monitor needs
    // no permission.
    deps.audio_hosts = platform::pulse::pulse_audio_hosts();
    // Not made when a file stands in: it asks the server for short fragments while it lives.
    if (choice.system_wav.empty()) deps.system_audio = platform::pulse::pulse_system_audio();
#else
    // A build without a sound server: no microphone and no display, each reported as such.
    deps.audio_hosts = platform::wav_audio_hosts({});
    deps.system_audio = platform::wav_system_audio({});
#endif
    deps.screen_access = platform::granted_screen_access();
#ifdef QUORVEL_USE_WEBRTC
    deps.echo_cancellers = platform::webrtc::webrtc_echo_cancellers();
#endif
#ifdef QUORVEL_USE_PULSE
    // Asked even when a file stands in for the output: the speakers are still the server's.
    deps.output_route = platform::pulse::pulse_output_route();
#endif
    if (!choice.mic_wav.empty()) deps.audio_hosts = platform::wav_audio_hosts(choice.mic_wav);
    if (!choice.system_wav.empty()) deps.system_audio = platform::wav_system_audio(choice.system_wav);
    stream::StreamSettings streaming;
    streaming.tls = [] { return platform::make_openssl_tls_client(); };
    deps.streaming_task = stream::websocket_streaming_task(streaming);
    deps.defaults = capture_defaults();
    return deps;
}

}  // namespace quorvel::app
