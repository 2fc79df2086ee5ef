/*
 * Checks, without a server, which capture configuration is chosen for a source's own sample
 * format. Rate and channel count are kept as they are; only the format is mapped, and a spec that
 * cannot be recorded gives an error.
 */
#include <gtest/gtest.h>

#include "platform/pulse/pulse_input_config.hpp"

namespace quorvel::platform::pulse {
namespace {

struct Case {
    pa_sample_spec sample;
    std::string expected;  // "rate channels format", or "error"
};

// Either byte order of 16 bits gives I16. The two error cases each spoil one field only, zero
// channels or an invalid format, so each must be refused on its own.
TEST(PulseInputConfig, SixteenBitSourcesAreI16AndTheServerConvertsTheRestToF32) {
    const std::vector<Case> cases = {
        {{PA_SAMPLE_S16LE, 48000, 2}, "48000 2 I16"},     {{PA_SAMPLE_S16BE, 16000, 1}, "16000 1 I16"},
        {{PA_SAMPLE_FLOAT32LE, 44100, 2}, "44100 2 F32"}, {{PA_SAMPLE_S32LE, 96000, 4}, "96000 4 F32"},
        {{PA_SAMPLE_U8, 8000, 1}, "8000 1 F32"},          {{PA_SAMPLE_S24_32LE, 192000, 8}, "192000 8 F32"},
        {{PA_SAMPLE_S16LE, 48000, 0}, "error"},           {{PA_SAMPLE_INVALID, 48000, 2}, "error"},
    };
    for (const auto& c : cases) {
        auto config = input_config_for(c.sample);
        const std::string got = config ? std::to_string(config->sample_rate) + " " + std::to_string(config->channels) +
                                             " " + std::string(sample_format_name(config->format))
                                       : "error";
        EXPECT_EQ(got, c.expected) << pa_sample_format_to_string(c.sample.format);
    }
}

}  // namespace
}  // namespace quorvel::platform::pulse
