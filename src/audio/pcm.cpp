#include "audio/pcm.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::audio {

// These run once per captured buffer on real-time threads. The loops are written over raw
// pointers without early exits so the compiler vectorises them, and every vector is sized once
// before its loop fills it.

namespace {

// One float sample by the rules: NaN is zeroed first (it is the only value not equal to itself),
// then the clamp, then truncation toward zero.
inline std::int16_t f32_to_i16(float x) {
    float y = x * 32767.0f;
    y = y == y ? y : 0.0f;
    y = y < -32768.0f ? -32768.0f : y;
    y = y > 32767.0f ? 32767.0f : y;
    return static_cast<std::int16_t>(static_cast<std::int32_t>(y));
}

}  // namespace

std::vector<std::int16_t> f32_to_i16_samples(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    const float* in = samples.data();
    std::int16_t* o = out.data();
    const std::size_t n = samples.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // The compiler's own vectorisation of the loop below keeps the selects and narrows with
    // long shuffle chains; by hand it is a handful of instructions per eight samples. Once NaN
    // is zeroed, max/min clamp exactly like the comparisons, and the saturating pack is exact
    // because every value is already in range.
    const __m128 scale = _mm_set1_ps(32767.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    const auto convert4 = [&](const float* p) {
        __m128 y = _mm_mul_ps(_mm_loadu_ps(p), scale);
        y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
        y = _mm_min_ps(_mm_max_ps(y, low), high);
        return _mm_cvttps_epi32(y);
    };
    for (; i + 8 <= n; i += 8) {
        const __m128i packed = _mm_packs_epi32(convert4(in + i), convert4(in + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), packed);
    }
#endif
    for (; i < n; ++i) o[i] = f32_to_i16(in[i]);
    return out;
}

namespace {

// The mono sequence of an interleaved buffer, read frame by frame without being copied: a frame
// is the truncating mean of its channels. Channels is a template argument where it is known, so
// the division becomes a shift or a multiply.
template <std::uint16_t kChannels>
struct FixedFrames {
    const std::int16_t* samples;
    std::size_t size;

    std::int32_t operator[](std::size_t frame) const {
        const std::int16_t* first = samples + frame * kChannels;
        std::int32_t sum = 0;
        for (std::uint16_t c = 0; c < kChannels; ++c) sum += first[c];
        return sum / kChannels;
    }
};

struct AnyFrames {
    const std::int16_t* samples;
    std::size_t size;
    std::int32_t channels;

    std::int32_t operator[](std::size_t frame) const {
        const std::int16_t* first = samples + frame * static_cast<std::size_t>(channels);
        std::int32_t sum = 0;
        for (std::int32_t c = 0; c < channels; ++c) sum += first[c];
        return sum / channels;
    }
};

template <typename Frames>
std::vector<std::int16_t> downmix(const Frames& frames) {
    std::vector<std::int16_t> mono(frames.size);
    std::int16_t* o = mono.data();
    for (std::size_t f = 0; f < frames.size; ++f) o[f] = static_cast<std::int16_t>(frames[f]);
    return mono;
}

// The frame that output sample i starts from: q * i in double precision, computed afresh for
// every i. Positions stay far below 2^53, so a signed conversion (cheaper than an unsigned
// one on x86-64) gives the same truncation.
inline std::size_t start_frame(double q, std::size_t i) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(q * static_cast<double>(i)));
}

template <typename Frames>
std::vector<std::int16_t> convert_rate(const Frames& frames, std::uint32_t sample_rate) {
    const double q = static_cast<double>(sample_rate) / 16000.0;
    const auto length = static_cast<std::size_t>(static_cast<double>(frames.size) / q);
    std::vector<std::int16_t> out;
    out.reserve(length);

    if (sample_rate % kTargetSampleRate == 0) {
        // A whole ratio: every fraction is zero and q * i is exact, so this is pure decimation.
        const std::size_t step = sample_rate / kTargetSampleRate;
        out.resize(length);
        std::int16_t* o = out.data();
        for (std::size_t i = 0; i < length; ++i) o[i] = static_cast<std::int16_t>(frames[i * step]);
        return out;
    }

    // Start frames never decrease with i, so the outputs split into three runs: interpolated
    // (a next frame exists), the last frame repeated, and none (rounding can put the last
    // positions of a buffer past its end). Both tails are a few samples long.
    std::size_t end = length;
    while (end > 0 && start_frame(q, end - 1) >= frames.size) --end;
    std::size_t interpolated = end;
    while (interpolated > 0 && start_frame(q, interpolated - 1) + 1 >= frames.size) --interpolated;

    out.resize(end);
    std::int16_t* o = out.data();
    for (std::size_t i = 0; i < interpolated; ++i) {
        const double p = q * static_cast<double>(i);
        const auto k = static_cast<std::int64_t>(p);
        const double f = p - static_cast<double>(k);
        const auto a = static_cast<double>(frames[static_cast<std::size_t>(k)]);
        const auto b = static_cast<double>(frames[static_cast<std::size_t>(k) + 1]);
        const auto v = static_cast<std::int32_t>(f * (b - a) + a);
        o[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
    }
    if (end > interpolated) {
        std::fill(o + interpolated, o + end, static_cast<std::int16_t>(frames[frames.size - 1]));
    }
    return out;
}

template <typename Frames>
std::vector<std::int16_t> to_16k(const Frames& frames, std::uint32_t sample_rate) {
    if (sample_rate == kTargetSampleRate) return downmix(frames);
    return convert_rate(frames, sample_rate);
}

}  // namespace

std::vector<std::int16_t> resample_to_16k_mono_i16(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                   std::uint16_t channels) {
    if (samples.empty() || channels == 0 || sample_rate == 0) return {};
    const std::size_t frames = samples.size() / channels;
    switch (channels) {
        case 1:
            if (sample_rate == kTargetSampleRate) return {samples.begin(), samples.end()};
            return convert_rate(FixedFrames<1>{samples.data(), frames}, sample_rate);
        case 2:
            return to_16k(FixedFrames<2>{samples.data(), frames}, sample_rate);
        default:
            return to_16k(AnyFrames{samples.data(), frames, channels}, sample_rate);
    }
}

AudioChunk i16_to_le_bytes(std::span<const std::int16_t> samples) {
    if constexpr (std::endian::native == std::endian::little) {
        // The samples' own bytes are already in the wire order.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
        return AudioChunk(bytes, bytes + samples.size_bytes());
    } else {
        AudioChunk bytes(samples.size_bytes());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto value = static_cast<std::uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<std::uint8_t>(value & 0xff);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
        }
        return bytes;
    }
}

}  // namespace quorvel::audio
