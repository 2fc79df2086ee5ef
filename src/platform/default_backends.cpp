#include "platform/default_backends.hpp"

#include "platform/wav/wav_backends.hpp"

namespace quorvel::platform {

// No sound-server backend yet: no microphone and no output to record.
AudioBackends default_audio_backends() {
    return {wav_audio_hosts(""), wav_system_audio(""), granted_screen_access()};
}

}  // namespace quorvel::platform
