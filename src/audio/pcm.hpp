#pragma once
// Conversion of one captured buffer to the 16 kHz mono signed 16-bit little-endian PCM the
// STT proxy takes. Pure functions, safe on real-time threads: one allocation each, no locks.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_queue.hpp"

namespace quorvel::audio {

inline constexpr std::uint32_t kTargetSampleRate = 16000;

// x * 32767 in single precision, clamped to the 16-bit range, truncated toward zero; NaN is 0.
std::vector<std::int16_t> f32_to_i16_samples(std::span<const float> samples);

// Down-mixes interleaved frames by the truncating mean of their channels (a trailing partial
// frame is dropped), then converts to 16 kHz by linear interpolation without a filter. No
// state is carried between buffers. A rate or channel count of 0 yields no samples.
std::vector<std::int16_t> resample_to_16k_mono_i16(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                   std::uint16_t channels);

// Two bytes per sample, low-order byte first.
AudioChunk i16_to_le_bytes(std::span<const std::int16_t> samples);

}  // namespace quorvel::audio
