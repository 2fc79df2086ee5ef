// The real echo canceller on generated signals: both outputs lag the near end by what it says,
// both take an echo alone down, and the gentle one keeps more of a voice over the echo; and
// when the linear filter's output may stand for the gentle one.

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/webrtc/filter_trust.hpp"
#include "platform/webrtc/webrtc_echo_canceller.hpp"

namespace quorvel::platform {
namespace {

constexpr std::size_t kFrame = kEchoFrameSamples;
constexpr std::size_t kRate = 16000;

// Voiced syllables: 150 ms of a pitch's first harmonics, then 100 ms of silence, the pitch
// and the timbre wandering from one syllable to the next, reproducible from its seed.
std::vector<double> speech_like(std::size_t samples, std::uint32_t seed, double level) {
    std::vector<double> out(samples);
    const std::size_t syllable = kRate * 250 / 1000, voiced = kRate * 150 / 1000;
    double pitch = 0;
    std::array<double, 12> weights{};
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t in_syllable = i % syllable;
        if (in_syllable == 0) {
            seed = seed * 1664525u + 1013904223u;
            pitch = 100 + static_cast<double>(seed >> 24) / 256 * 120;
            for (std::size_t h = 0; h < weights.size(); ++h) {
                seed = seed * 1664525u + 1013904223u;
                weights[h] = (0.3 + static_cast<double>(seed >> 24) / 256) / static_cast<double>(h + 1);
            }
        }
        if (in_syllable >= voiced) continue;
        const double t = static_cast<double>(i) / kRate;
        const double envelope = std::sin(M_PI * static_cast<double>(in_syllable) / voiced);
        double sum = 0;
        for (std::size_t h = 0; h < weights.size(); ++h) sum += weights[h] * std::sin(2 * M_PI * pitch * (h + 1) * t);
        out[i] = level * envelope * sum / 2;
    }
    return out;
}

std::vector<std::int16_t> to_i16(const std::vector<double>& in) {
    std::vector<std::int16_t> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<std::int16_t>(std::lround(in[i]));
    return out;
}

struct Outputs {
    std::vector<std::int16_t> strong, gentle;
    std::size_t latency = 0;
};

// The far end given frame by frame just before the near frame of the same time, as the
// aligner gives it when the server's timing is right.
Outputs run(const std::vector<std::int16_t>& far, const std::vector<std::int16_t>& mic, int delay_ms) {
    auto made = webrtc::webrtc_echo_cancellers()();
    EXPECT_TRUE(made) << made.error();
    if (!made) return {};
    auto& canceller = **made;
    Outputs out;
    out.latency = canceller.latency();
    for (std::size_t i = 0; i + kFrame <= mic.size(); i += kFrame) {
        canceller.analyze_far(std::span<const std::int16_t, kFrame>(far.data() + i, kFrame));
        std::array<std::int16_t, kFrame> strong{}, gentle{};
        std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(i), kFrame, strong.begin());
        canceller.process_near(strong, gentle, delay_ms);
        out.strong.insert(out.strong.end(), strong.begin(), strong.end());
        out.gentle.insert(out.gentle.end(), gentle.begin(), gentle.end());
    }
    return out;
}

double energy(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to, std::size_t shift = 0) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i + shift]) * x[i + shift];
    return sum;
}

double db(double ratio) { return 10 * std::log10(ratio); }

// How far `out` lags `in`: the shift within a frame where they agree best.
std::size_t best_lag(const std::vector<std::int16_t>& in, const std::vector<std::int16_t>& out) {
    std::size_t best = 0;
    double best_error = -1;
    for (std::size_t lag = 0; lag < kFrame; ++lag) {
        double error = 0;
        for (std::size_t i = kRate; i < 2 * kRate; ++i) {
            const double d = static_cast<double>(out[i + lag]) - in[i];
            error += d * d;
        }
        if (best_error < 0 || error < best_error) best_error = error, best = lag;
    }
    return best;
}

TEST(WebRtcEchoCanceller, BothOutputsLagTheNearEndByTheLatencyItStates) {
    const auto mic = to_i16(speech_like(3 * kRate, 7, 3000));
    const auto out = run(std::vector<std::int16_t>(mic.size(), 0), mic, 0);
    ASSERT_LT(out.latency, kFrame);
    EXPECT_EQ(best_lag(mic, out.strong), out.latency);
    EXPECT_EQ(best_lag(mic, out.gentle), out.latency);
    // With nothing played, what comes out is what came in.
    for (const auto* output : {&out.strong, &out.gentle}) {
        double error = 0;
        for (std::size_t i = kRate; i < 2 * kRate; ++i) {
            const double d = static_cast<double>((*output)[i + out.latency]) - mic[i];
            error += d * d;
        }
        EXPECT_LT(db(error / energy(mic, kRate, 2 * kRate)), -30) << (output == &out.strong ? "strong" : "gentle");
    }
}

TEST(WebRtcEchoCanceller, StrongTakesAnEchoAloneDownAndGentleKeepsAVoiceOverIt) {
    // The far end's echo 60 ms late and 10 dB down with a short room tail; from 6 s a voice of
    // its own at the microphone, about as loud as the echo.
    const std::size_t total = 8 * kRate, voice_from = 6 * kRate;
    const auto far = speech_like(total, 1, 8000);
    std::vector<double> echo(total, 0.0);
    const std::pair<std::size_t, double> room[] = {{960, 0.316}, {1600, 0.19}, {2300, -0.12}};
    for (const auto& [delay, gain] : room)
        for (std::size_t i = delay; i < total; ++i) echo[i] += gain * far[i - delay];
    auto voice = speech_like(total, 99, 2500);
    std::fill(voice.begin(), voice.begin() + static_cast<std::ptrdiff_t>(voice_from), 0.0);
    std::vector<double> mic(total);
    for (std::size_t i = 0; i < total; ++i) mic[i] = echo[i] + voice[i];
    const auto echo16 = to_i16(echo), voice16 = to_i16(voice);
    const auto out = run(to_i16(far), to_i16(mic), 60);

    // The echo alone, after 4 s to learn the room.
    const std::size_t from = 4 * kRate, to = voice_from;
    const double strong_erle = db(energy(echo16, from, to) / energy(out.strong, from, to, out.latency));
    const double gentle_erle = db(energy(echo16, from, to) / energy(out.gentle, from, to, out.latency));
    // Both well down (on speech the strong one reaches 40 dB and more; noise is harder for it).
    EXPECT_GT(strong_erle, 15) << "gentle: " << gentle_erle;
    EXPECT_GT(gentle_erle, 15);

    // The voice over the echo: the gentle output keeps more of it than the strong one.
    const std::size_t end = total - kFrame;
    const double voice_energy = energy(voice16, voice_from, end);
    const double strong_kept = db(energy(out.strong, voice_from, end, out.latency) / voice_energy);
    const double gentle_kept = db(energy(out.gentle, voice_from, end, out.latency) / voice_energy);
    EXPECT_GT(gentle_kept, strong_kept + 3) << "strong " << strong_kept << " dB, gentle " << gentle_kept << " dB";
}

// Per frame: 'E' an echo alone that the filter takes down by 20 dB, 'e' one it takes down by 3
// dB (it lost track), 'V' a voice over the echo (the gentle AEC keeps it), 'Q' silence.
struct TrustCase {
    const char* name;
    std::string frames;
    bool trusted;
};

class LinearFilter : public ::testing::TestWithParam<TrustCase> {};

TEST_P(LinearFilter, StandsForTheGentleOutputOnlyWhileItTakesTheEchoOut) {
    webrtc::FilterTrust trust;
    const double heard = 1e6;
    for (const char c : GetParam().frames) {
        switch (c) {
            case 'E':
                trust.frame(heard, heard / 1e5, heard / 1e4, heard / 100);
                break;
            case 'e':
                trust.frame(heard, heard / 1e5, heard / 1e4, heard / 2);
                break;
            case 'V':
                trust.frame(heard, heard / 10, heard / 2, heard);
                break;
            default:
                trust.frame(0, 0, 0, 0);
                break;
        }
    }
    EXPECT_EQ(trust.trusted(), GetParam().trusted);
    // A frame the filter left nearly whole is a voice only once the filter is trusted; one it
    // took 9 dB out of never is.
    EXPECT_EQ(trust.voice(heard, heard / 1.5), GetParam().trusted);
    EXPECT_FALSE(trust.voice(heard, heard / 8));
}

std::string times(const char* frames, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += frames;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinearFilter,
    ::testing::Values(TrustCase{"NothingYet", "", false}, TrustCase{"LearnedTheRoom", times("E", 30), true},
                      TrustCase{"NotEnoughEchoYet", times("E", 5), false},
                      // A voice over the echo tells nothing about the filter, however long.
                      TrustCase{"KeptThroughAVoice", times("E", 30) + times("V", 500), true},
                      TrustCase{"KeptThroughSilence", times("E", 30) + times("Q", 500), true},
                      TrustCase{"LostTrack", times("E", 30) + times("e", 30), false},
                      TrustCase{"LearnedAgain", times("E", 30) + times("e", 30) + times("E", 30), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::platform
