#include "audio/pcm.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::audio {

std::vector<std::int16_t> f32_to_i16_samples(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float y = samples[i] * 32767.0f;
        // Written so that NaN fails both comparisons and the final one maps it to 0.
        y = y < -32768.0f ? -32768.0f : y;
        y = y > 32767.0f ? 32767.0f : y;
        out[i] = y == y ? static_cast<std::int16_t>(y) : std::int16_t{0};
    }
    return out;
}

namespace {

std::vector<std::int16_t> downmix(std::span<const std::int16_t> samples, std::uint16_t channels) {
    if (channels == 1) return {samples.begin(), samples.end()};
    const std::size_t frames = samples.size() / channels;
    std::vector<std::int16_t> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        std::int32_t sum = 0;
        const std::int16_t* frame = samples.data() + f * channels;
        for (std::uint16_t c = 0; c < channels; ++c) sum += frame[c];
        mono[f] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
    }
    return mono;
}

std::vector<std::int16_t> convert_rate(const std::vector<std::int16_t>& mono,
                                       std::uint32_t sample_rate) {
    const double q = static_cast<double>(sample_rate) / 16000.0;
    const double length = static_cast<double>(mono.size()) / q;
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(length));
    const std::size_t count = static_cast<std::size_t>(length);
    for (std::size_t i = 0; i < count; ++i) {
        const double p = q * static_cast<double>(i);
        const auto k = static_cast<std::size_t>(p);
        if (k + 1 < mono.size()) {
            const double f = p - static_cast<double>(k);
            const double v = f * (static_cast<double>(mono[k + 1]) - static_cast<double>(mono[k])) +
                             static_cast<double>(mono[k]);
            const auto sample = std::clamp<std::int32_t>(static_cast<std::int32_t>(v), -32768, 32767);
            out.push_back(static_cast<std::int16_t>(sample));
        } else if (k < mono.size()) {
            out.push_back(mono[k]);
        }
    }
    return out;
}

}  // namespace

std::vector<std::int16_t> resample_to_16k_mono_i16(std::span<const std::int16_t> samples,
                                                   std::uint32_t sample_rate,
                                                   std::uint16_t channels) {
    if (samples.empty() || channels == 0 || sample_rate == 0) return {};
    std::vector<std::int16_t> mono = downmix(samples, channels);
    if (sample_rate == kTargetSampleRate) return mono;
    return convert_rate(mono, sample_rate);
}

AudioChunk i16_to_le_bytes(std::span<const std::int16_t> samples) {
    AudioChunk bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return bytes;
}

}  // namespace quorvel::audio
