#include "platform/default_backends.hpp"

#include "platform/pulse/pulse_audio_host.hpp"
#include "platform/pulse/pulse_system_audio.hpp"
#include "platform/wav/wav_backends.hpp"

namespace quorvel::platform {

// The sound server serves PulseAudio and PipeWire desktops alike. Reading its monitor needs
// no permission, so screen-capture access is always granted here.
AudioBackends default_audio_backends() {
    return {pulse::pulse_audio_hosts(), pulse::pulse_system_audio(), granted_screen_access()};
}

}  // namespace quorvel::platform
