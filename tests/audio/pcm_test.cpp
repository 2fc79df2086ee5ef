/*
 * Checks the conversion of captured audio to 16 kHz mono 16-bit samples, the conversion of floats
 * to 16-bit samples, and their packing into little-endian bytes. Hand-computed tables pin down the
 * rounding, clamping and odd inputs first. Then random buffers go through both the real converters
 * and plain reference versions written here, and the results must match exactly, sample for
 * sample. A change to the conversion rules therefore has to be made in the tables and in the
 * references as well.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"

namespace quorvel::audio {
namespace {

using Samples = std::vector<std::int16_t>;

// The input is interleaved when there is more than one channel, and the text in what is printed
// when the case fails.
struct ResampleCase {
    const char* what;
    Samples input;
    std::uint32_t rate;
    std::uint16_t channels;
    Samples expected;
};

TEST(Resample, KnownCases) {
    // At 8 kHz the step is 0.5 input samples, so three samples give six outputs at positions 0 to
    // 2.5; the last has no right neighbour and repeats 200. At 44.1 kHz the step is 2.75625: ten
    // samples give three outputs, at 0, 2.75625 and 5.5125, truncated to 0, 2 and 5.
    const std::vector<ResampleCase> cases = {
        {"stereo mean truncates toward zero", {100, 201, -100, -201}, 16000, 2, {150, -150}},
        {"partial frame dropped", {1, 2, 3}, 16000, 2, {1}},
        {"48 kHz decimates by three", {10, 20, 30, 40, 50, 60, 70, 80, 90}, 48000, 1, {10, 40, 70}},
        {"48 kHz stereo", {1, 2, 3, 4, 5, 6}, 48000, 2, {1}},
        {"too short for one output", {1, 2}, 48000, 1, {}},
        {"8 kHz repeats the last sample", {0, 100, 200}, 8000, 1, {0, 50, 100, 150, 200, 200}},
        {"8 kHz truncates -0.5 to 0", {-1, 0}, 8000, 1, {-1, 0, 0, 0}},
        {"44.1 kHz interpolates", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 44100, 1, {0, 2, 5}},
        {"16 kHz mono passes through", {5, -5, 32767, -32768}, 16000, 1, {5, -5, 32767, -32768}},
        {"extremes keep their range",
         {32767, -32768, 32767, -32768},
         8000,
         1,
         {32767, 0, -32768, 0, 32767, 0, -32768, -32768}},
        {"channel count 0 gives nothing", {1, 2, 3}, 16000, 0, {}},
        {"rate 0 gives nothing", {1, 2, 3}, 0, 1, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resample_to_16k_mono_i16(c.input, c.rate, c.channels), c.expected) << c.what;
    }
}

TEST(Resample, EmptyInputIsEmptyForAnyFormat) {
    // Rate 0 and channel count 0 are among these, so empty input must not lead to a division by
    // either.
    for (std::uint32_t rate : {0u, 8000u, 16000u, 44100u, 48000u, 4294967295u}) {
        for (std::uint16_t channels : {0, 1, 2, 8, 65535}) {
            EXPECT_TRUE(resample_to_16k_mono_i16({}, rate, channels).empty()) << rate << "/" << channels;
        }
    }
}

TEST(Resample, BufferLengthsFollowTheFloor) {
    // 512 / 2.75625 is 185.76, and 1024 stereo samples are 512 frames, which a step of 3 turns
    // into 170.67; the fraction is dropped.
    EXPECT_EQ(resample_to_16k_mono_i16(Samples(512), 44100, 1).size(), 185u);
    EXPECT_EQ(resample_to_16k_mono_i16(Samples(1024), 48000, 2).size(), 170u);
    EXPECT_EQ(resample_to_16k_mono_i16(Samples(1024), 48000, 1).size(), 341u);
}

TEST(Resample, ExtremeRatesStayBounded) {
    // A tiny rate upsamples hugely; the output is bounded by input length times 16000.
    auto up = resample_to_16k_mono_i16(Samples{1, 2}, 1, 1);
    EXPECT_EQ(up.size(), 32000u);
    // The step here is about 268435 input samples, so ten samples do not reach one output.
    EXPECT_TRUE(resample_to_16k_mono_i16(Samples(10, 7), 4294967295u, 1).empty());
}

TEST(FloatToI16, KnownCases) {
    // The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 comes only from clamping.
    // Half scale is 16383.5 and loses its fraction toward zero, whatever the sign.
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {2.0f, 32767},
        {-2.0f, -32768},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {1e-9f, 0},
        {-1.00002f, -32767},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(f32_to_i16_samples(std::vector<float>{in}), std::vector<std::int16_t>{out}) << in;
    }
}

TEST(Packing, LittleEndianPairs) {
    // -2 is 0xFFFE in two's complement, so the low byte 0xFE comes first.
    EXPECT_EQ(i16_to_le_bytes(Samples{1, -2}), (AudioChunk{0x01, 0x00, 0xFE, 0xFF}));
    EXPECT_EQ(i16_to_le_bytes(Samples{32767, -32768}), (AudioChunk{0xFF, 0x7F, 0x00, 0x80}));
    EXPECT_TRUE(i16_to_le_bytes(Samples{}).empty());
}

// A direct transcription of the conversion rules, kept deliberately naive.
Samples reference_resample(const Samples& in, std::uint32_t rate, std::uint16_t channels) {
    // The rate and the channel count must not be 0 for input that is not empty: the frame loop
    // would not advance and the step would be 0.
    if (in.empty()) return {};
    Samples mono;
    if (channels == 1) {
        mono = in;
    } else {
        // The bound drops a trailing partial frame. The sum fits 32 bits even for 65535 channels
        // at full scale, and the signed division truncates toward zero.
        for (std::size_t f = 0; f + channels <= in.size(); f += channels) {
            std::int32_t sum = 0;
            for (std::size_t c = 0; c < channels; ++c) sum += in[f + c];
            mono.push_back(static_cast<std::int16_t>(sum / channels));
        }
    }
    if (rate == 16000) return mono;
    // Input samples per output sample: 3 at 48 kHz, 0.5 at 8 kHz.
    double q = rate / 16000.0;
    auto length = static_cast<std::size_t>(mono.size() / q);
    Samples out;
    for (std::size_t i = 0; i < length; ++i) {
        // Each position is multiplied out from i, not added up step by step, so rounding errors do
        // not build up.
        double p = q * static_cast<double>(i);
        auto k = static_cast<std::size_t>(p);
        // Interpolation needs a right neighbour. The last sample has none and is repeated, and a
        // position past the end adds nothing.
        if (k + 1 < mono.size()) {
            // For 32767 followed by -32768 at the halfway point this is -0.5, which the cast turns
            // into 0.
            double v = (p - k) * (static_cast<double>(mono[k + 1]) - mono[k]) + mono[k];
            auto s = static_cast<std::int32_t>(v);
            out.push_back(static_cast<std::int16_t>(std::max(-32768, std::min(32767, s))));
        } else if (k < mono.size()) {
            out.push_back(mono[k]);
        }
    }
    return out;
}

// Covers every path of the conversion: the 16 kHz pass-through and down-mix, whole ratios
// (decimation), other rates up and down, one, two and any other channel count, and the short
// buffers whose output ends in repeated or missing samples.
TEST(Resample, MatchesReferenceOnRandomBuffers) {
    // The fixed seed makes the engine give the same numbers on every run, so a failure can be
    // repeated.
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_int_distribution<int> length(0, 2000);
    // The values one off 16000 and 48000 sit beside the pass-through and a whole ratio, where
    // choosing the wrong path would show.
    const std::uint32_t rates[] = {7,     8000,  11025, 12000, 15999, 16000, 16001, 22050, 24000, 32000,
                                   37800, 44100, 47999, 48000, 48001, 64000, 88200, 96000, 192000};
    for (auto rate : rates) {
        for (std::uint16_t channels = 1; channels <= 8; ++channels) {
            for (int round = 0; round < 6; ++round) {
                // Every other round is short, where the tails of the output are most of it.
                const auto size = static_cast<std::size_t>(round % 2 == 0 ? length(rng) : length(rng) % 20);
                Samples in(size);
                for (auto& s : in) s = static_cast<std::int16_t>(sample(rng));
                ASSERT_EQ(resample_to_16k_mono_i16(in, rate, channels), reference_resample(in, rate, channels))
                    << "rate " << rate << " channels " << channels << " length " << in.size();
            }
        }
    }
}

// The rules for one float sample, written out plainly.
std::int16_t reference_f32_to_i16(float x) {
    float y = x * 32767.0f;
    // This must come before the clamp: std::min with NaN as its second argument returns the first,
    // so NaN would end up as 32767.
    if (std::isnan(y)) return 0;
    y = std::max(-32768.0f, std::min(32767.0f, y));
    // The value is already in range here, which the cast needs to be well defined.
    return static_cast<std::int16_t>(std::trunc(y));
}

TEST(FloatToI16, MatchesReferenceOnRandomBuffers) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The last two scale to about 32768 and -32768, at the edges of the range. The largest finite
    // floats overflow to infinity when scaled and must clamp like it.
    const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                             -std::numeric_limits<float>::quiet_NaN(),
                             kInf,
                             -kInf,
                             0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             1.00002f,
                             -1.00002f,
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::lowest(),
                             32768.0f / 32767.0f,
                             -32768.0f / 32767.0f};
    std::mt19937 rng(7);
    // About a third of these values lie beyond full scale, so clamping is exercised often.
    std::uniform_real_distribution<float> value(-1.5f, 1.5f);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(special) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> length(0, 2000);
    for (int round = 0; round < 200; ++round) {
        // Lengths of every remainder, so that no sample position is handled only one way.
        std::vector<float> in(round < 20 ? static_cast<std::size_t>(round) : length(rng));
        // About one value in ten is special, so these land among ordinary ones at varying
        // positions.
        for (auto& v : in) v = percent(rng) < 10 ? special[pick(rng)] : value(rng);
        const auto out = f32_to_i16_samples(in);
        // The sizes are compared first because the loop indexes out by the length of in.
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(out[i], reference_f32_to_i16(in[i])) << "value " << in[i] << " at " << i << " of " << in.size();
        }
    }
}

}  // namespace
}  // namespace quorvel::audio
