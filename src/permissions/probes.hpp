#pragma once
// The two permission probes: the microphone once per process, screen recording once per session.

#include "platform/audio_host.hpp"
#include "platform/system_audio.hpp"

namespace quorvel::permissions {

// Logs whether an input-capable device exists; never fails.
void request_microphone(const platform::AudioHostFactory& hosts);

// Checks, and asks for when needed, the right to capture the screen and its audio. Blocking.
bool request_screen_recording(platform::ScreenCaptureAccess& access);

}  // namespace quorvel::permissions
