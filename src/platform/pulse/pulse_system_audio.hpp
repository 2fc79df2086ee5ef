#pragma once
// What the computer plays, as a screen-capture framework would hand it over: the "displays"
// are the server's output sinks, default sink first, and a stream records the default sink's
// monitor at 48000 Hz, one channel, float. Every fragment the server delivers is one audio
// buffer of one sample buffer.

#include "platform/system_audio.hpp"

namespace quorvel::platform::pulse {

SystemAudioCapturePtr pulse_system_audio();

}  // namespace quorvel::platform::pulse
