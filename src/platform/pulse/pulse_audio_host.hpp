#pragma once
// The audio host over the sound server: its sources are the devices, the monitors of output
// sinks among them support no input, and the server's default source is the default input
// device unless it is such a monitor.

#include "platform/audio_host.hpp"

namespace quorvel::platform::pulse {

// A fresh connection per host, so nothing about the devices outlives one use.
AudioHostFactory pulse_audio_hosts();

}  // namespace quorvel::platform::pulse
