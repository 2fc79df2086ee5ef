#include "platform/webrtc/webrtc_echo_canceller.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "platform/speex/speex_echo_filter.hpp"
#include "platform/webrtc/filter_trust.hpp"

namespace quorvel::platform::webrtc {

namespace {

using Frame = std::array<float, kEchoFrameSamples>;
using Apm = std::unique_ptr<::webrtc::AudioProcessing>;

constexpr int kRate = 16000;

void to_float(std::span<const std::int16_t, kEchoFrameSamples> in, Frame& out) {
    for (std::size_t i = 0; i < kEchoFrameSamples; ++i) out[i] = static_cast<float>(in[i]) / 32768.0F;
}

std::int16_t to_i16(float x) {
    const float scaled = std::nearbyint(x * 32768.0F);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

// Speex's filter reaches far enough for the echo to come after the newest far frame by the
// caller's lead (up to 140 ms ahead), the room's delay and its tail: 400 ms.
constexpr int kFilterTail = kRate * 400 / 1000;
// The library's output lags its input by this much (its AEC works on 64-sample blocks);
// the filter's does not, so its output is held back by as much to line up with it.
constexpr std::size_t kLatency = 112;

// The strong output is the library's AEC with high suppression of what its filter leaves,
// which takes a near-end voice talking over the far end with the echo. The gentle output is
// Speex's linear filter alone where it models the room, which keeps such a voice at its level;
// else the library's AEC with low suppression, which keeps some of it. The library's
// suppression level is one per instance, so each has its own, fed the same frames.
class WebRtcEchoCanceller final : public EchoCanceller {
public:
    WebRtcEchoCanceller(Apm strong, Apm gentle, speex::SpeexEchoFilter filter)
        : strong_(std::move(strong)), gentle_(std::move(gentle)), filter_(std::move(filter)) {}

    void analyze_far(std::span<const std::int16_t, kEchoFrameSamples> frame) override {
        filter_.analyze_far(frame);
        for (auto* apm : {strong_.get(), gentle_.get()}) {
            to_float(frame, far_);
            const float* src[] = {far_.data()};
            float* dest[] = {far_.data()};
            apm->ProcessReverseStream(src, config_, config_, dest);
        }
    }

    void process_near(std::span<std::int16_t, kEchoFrameSamples> frame,
                      std::span<std::int16_t, kEchoFrameSamples> gentle, int delay_ms) override {
        // The filter's output and the frame as it came, both lagged as the library's output is.
        Frame16 filtered{};
        std::copy(frame.begin(), frame.end(), filtered.begin());
        filter_.filter(filtered);
        const Frame16 heard = lagged(frame, heard_held_);
        filtered = lagged(filtered, filtered_held_);

        std::copy(frame.begin(), frame.end(), gentle.begin());
        cancel(*gentle_, gentle, delay_ms);
        cancel(*strong_, frame, delay_ms);
        const double heard_level = mean_square(heard), filtered_level = mean_square(filtered);
        trust_.frame(heard_level, mean_square(frame), mean_square(gentle), filtered_level);
        if (trust_.voice(heard_level, filtered_level)) std::copy(filtered.begin(), filtered.end(), gentle.begin());
    }

    std::size_t latency() const override { return kLatency; }

private:
    using Frame16 = std::array<std::int16_t, kEchoFrameSamples>;

    // `frame` kLatency samples later: the held tail of the frame before, then its own start.
    static Frame16 lagged(std::span<const std::int16_t, kEchoFrameSamples> frame,
                          std::array<std::int16_t, kLatency>& held) {
        Frame16 out{};
        std::copy(held.begin(), held.end(), out.begin());
        std::copy(frame.begin(), frame.end() - kLatency, out.begin() + kLatency);
        std::copy(frame.end() - kLatency, frame.end(), held.begin());
        return out;
    }

    void cancel(::webrtc::AudioProcessing& apm, std::span<std::int16_t, kEchoFrameSamples> frame, int delay_ms) {
        to_float(frame, near_);
        // Out of the library's range the call fails and leaves the frame as it came.
        apm.set_stream_delay_ms(std::clamp(delay_ms, 0, 500));
        const float* src[] = {near_.data()};
        float* dest[] = {near_.data()};
        if (apm.ProcessStream(src, config_, config_, dest) != ::webrtc::AudioProcessing::kNoError) return;
        for (std::size_t i = 0; i < kEchoFrameSamples; ++i) frame[i] = to_i16(near_[i]);
    }

    Apm strong_;
    Apm gentle_;
    speex::SpeexEchoFilter filter_;
    FilterTrust trust_;
    ::webrtc::StreamConfig config_{kRate, 1};
    Frame far_{};
    Frame near_{};
    std::array<std::int16_t, kLatency> heard_held_{};
    std::array<std::int16_t, kLatency> filtered_held_{};
};

Result<Apm> make_apm(::webrtc::EchoCancellation::SuppressionLevel level) {
    ::webrtc::Config config;
    config.Set<::webrtc::ExtendedFilter>(new ::webrtc::ExtendedFilter(true));
    config.Set<::webrtc::DelayAgnostic>(new ::webrtc::DelayAgnostic(true));
    Apm apm(::webrtc::AudioProcessing::Create(config));
    if (!apm) return fail("the echo canceller could not be created");
    const ::webrtc::StreamConfig stream(kRate, 1);
    const ::webrtc::ProcessingConfig processing{{stream, stream, stream, stream}};
    if (apm->Initialize(processing) != ::webrtc::AudioProcessing::kNoError) {
        return fail("the echo canceller did not take 16 kHz mono");
    }
    auto* aec = apm->echo_cancellation();
    if (aec->enable_drift_compensation(false) != ::webrtc::AudioProcessing::kNoError ||
        aec->set_suppression_level(level) != ::webrtc::AudioProcessing::kNoError ||
        aec->Enable(true) != ::webrtc::AudioProcessing::kNoError) {
        return fail("the echo canceller could not be switched on");
    }
    return apm;
}

Result<std::unique_ptr<EchoCanceller>> make_canceller() {
    try {
        auto strong = make_apm(::webrtc::EchoCancellation::kHighSuppression);
        if (!strong) return strong.failure();
        auto gentle = make_apm(::webrtc::EchoCancellation::kLowSuppression);
        if (!gentle) return gentle.failure();
        auto filter = speex::SpeexEchoFilter::make(kFilterTail);
        if (!filter) return filter.failure();
        return std::unique_ptr<EchoCanceller>(std::make_unique<WebRtcEchoCanceller>(
            std::move(strong.value()), std::move(gentle.value()), std::move(filter.value())));
    } catch (const std::exception& e) {
        return fail(std::string("the echo canceller could not be created: ") + e.what());
    }
}

}  // namespace

EchoCancellerFactory webrtc_echo_cancellers() { return make_canceller; }

}  // namespace quorvel::platform::webrtc
