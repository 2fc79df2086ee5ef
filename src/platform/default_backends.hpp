#pragma once
// The audio backends of this platform, as the desktop app and the headless front end use them.

#include "platform/audio_host.hpp"
#include "platform/system_audio.hpp"

namespace quorvel::platform {

struct AudioBackends {
    AudioHostFactory audio_hosts;
    SystemAudioCapturePtr system_audio;
    ScreenCaptureAccessPtr screen_access;
};

AudioBackends default_audio_backends();

}  // namespace quorvel::platform
