#pragma once
// How a sound-server source is opened as an input device.

#include <pulse/sample.h>

#include "platform/audio_host.hpp"

namespace quorvel::platform::pulse {

// A source's default input configuration: its own rate and channels; "I16" for 16-bit
// sources and "F32" for every other format, which the server converts for us.
Result<InputConfig> input_config_for(const pa_sample_spec& sample);

}  // namespace quorvel::platform::pulse
