#pragma once
// What the computer plays, handed over through the capture interface: its outputs are the
// server's sinks, default sink first, and a stream records what every sink plays, whichever
// output it was made for, at 48000 Hz, one channel, float: every other
// program's audio, this program's own left out when the configuration says so. Every fragment
// of the sum is one audio buffer of one sample buffer.
//
// From its creation until it is released, the capture keeps every output's monitor asked for
// short fragments (MonitorLatencyHold), so that audio already playing when a stream starts
// reaches it from the first fragment on.

#include "platform/system_audio.hpp"

namespace quorvel::platform::pulse {

SystemAudioCapturePtr pulse_system_audio();

}  // namespace quorvel::platform::pulse
