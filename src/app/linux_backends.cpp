// The composition root on Linux: capture through the sound server (PulseAudio, or PipeWire's
// PulseAudio service), the speakers' echo cancelled by WebRTC audio processing, TLS by OpenSSL.
// cmake/QuorvelBackends.cmake builds this file and these backends for Linux only.

#include "app/capture_backends.hpp"
#include "build_config.hpp"
#include "platform/openssl/tls_openssl.hpp"
#include "platform/pulse/pulse_audio_host.hpp"
#include "platform/pulse/pulse_output_route.hpp"
#include "platform/pulse/pulse_system_audio.hpp"
#include "platform/wav/wav_backends.hpp"
#include "platform/webrtc/webrtc_echo_canceller.hpp"
#include "stream/websocket_stream.hpp"

namespace quorvel::app {

audio::CaptureDefaults capture_defaults() { return {build_config::kDefaultSttProxyUrl}; }

audio::CaptureDeps capture_deps(const BackendChoice& choice) {
    audio::CaptureDeps deps;
    // The sound server serves PulseAudio and PipeWire desktops alike. Reading its monitor needs
    // no permission.
    deps.audio_hosts = platform::pulse::pulse_audio_hosts();
    // Not made when a file stands in: it asks the server for short fragments while it lives.
    if (choice.system_wav.empty()) deps.system_audio = platform::pulse::pulse_system_audio();
    deps.screen_access = platform::granted_screen_access();
    deps.echo_cancellers = platform::webrtc::webrtc_echo_cancellers();
    // Asked even when a file stands in for the output: the speakers are still the server's.
    deps.output_route = platform::pulse::pulse_output_route();
    if (!choice.mic_wav.empty()) deps.audio_hosts = platform::wav::wav_audio_hosts(choice.mic_wav);
    if (!choice.system_wav.empty()) deps.system_audio = platform::wav::wav_system_audio(choice.system_wav);
    stream::StreamSettings streaming;
    streaming.tls = [] { return platform::openssl::make_openssl_tls_client(); };
    deps.streaming_task = stream::websocket_streaming_task(streaming);
    deps.defaults = capture_defaults();
    return deps;
}

}  // namespace quorvel::app
