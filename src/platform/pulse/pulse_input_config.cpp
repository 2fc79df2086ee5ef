/*
 * Maps a source's sample format to the configuration it is opened with, refusing an invalid one;
 * either byte order of 16-bit samples gives the same result.
 */
#include "platform/pulse/pulse_input_config.hpp"

#include <cstdint>

namespace quorvel::platform::pulse {

Result<InputConfig> input_config_for(const pa_sample_spec& sample) {
    if (!pa_sample_spec_valid(&sample)) return fail("the source reports no valid sample format");
    const bool sixteen_bit = sample.format == PA_SAMPLE_S16LE || sample.format == PA_SAMPLE_S16BE;
    return InputConfig{sample.rate, static_cast<std::uint16_t>(sample.channels),
                       sixteen_bit ? SampleFormat::I16 : SampleFormat::F32};
}

}  // namespace quorvel::platform::pulse
