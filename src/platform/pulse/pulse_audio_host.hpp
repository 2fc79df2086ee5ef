#pragma once
// The audio host over the sound server: its sources are the devices, the monitors of output
// sinks among them support no input, and the server's default source is the default input
// device unless it is such a monitor.

#include <pulse/sample.h>

#include "platform/audio_host.hpp"

namespace quorvel::platform::pulse {

// A source's default input configuration: its own rate and channels; "I16" for 16-bit
// sources and "F32" for every other format, which the server converts for us.
Result<InputConfig> input_config_for(const pa_sample_spec& sample);

// A fresh connection per host, so nothing about the devices outlives one use.
AudioHostFactory pulse_audio_hosts();

}  // namespace quorvel::platform::pulse
