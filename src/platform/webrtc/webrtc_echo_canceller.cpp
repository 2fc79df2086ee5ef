#include "platform/webrtc/webrtc_echo_canceller.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace quorvel::platform::webrtc {

namespace {

using Frame = std::array<float, kEchoFrameSamples>;
using Apm = std::unique_ptr<::webrtc::AudioProcessing>;
using Level = ::webrtc::EchoCancellation::SuppressionLevel;

constexpr int kRate = 16000;

void to_float(std::span<const std::int16_t, kEchoFrameSamples> in, Frame& out) {
    for (std::size_t i = 0; i < kEchoFrameSamples; ++i) out[i] = static_cast<float>(in[i]) / 32768.0F;
}

std::int16_t to_i16(float x) {
    const float scaled = std::nearbyint(x * 32768.0F);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

// The library's suppression level is one per instance and acts on every frame, so each output
// has its own instance; both get the same frames, so their filters learn the same room.
class WebRtcEchoCanceller final : public EchoCanceller {
public:
    WebRtcEchoCanceller(Apm strong, Apm gentle) : strong_(std::move(strong)), gentle_(std::move(gentle)) {}

    void analyze_far(std::span<const std::int16_t, kEchoFrameSamples> frame) override {
        for (auto* apm : {strong_.get(), gentle_.get()}) {
            to_float(frame, far_);
            const float* src[] = {far_.data()};
            float* dest[] = {far_.data()};
            apm->ProcessReverseStream(src, config_, config_, dest);
        }
    }

    void process_near(std::span<std::int16_t, kEchoFrameSamples> frame,
                      std::span<std::int16_t, kEchoFrameSamples> gentle, int delay_ms) override {
        std::copy(frame.begin(), frame.end(), gentle.begin());
        cancel(*gentle_, gentle, delay_ms);
        cancel(*strong_, frame, delay_ms);
    }

private:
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
    ::webrtc::StreamConfig config_{kRate, 1};
    Frame far_{};
    Frame near_{};
};

Result<Apm> make_apm(Level level) {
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
        return std::unique_ptr<EchoCanceller>(
            std::make_unique<WebRtcEchoCanceller>(std::move(strong.value()), std::move(gentle.value())));
    } catch (const std::exception& e) {
        return fail(std::string("the echo canceller could not be created: ") + e.what());
    }
}

}  // namespace

EchoCancellerFactory webrtc_echo_cancellers() { return make_canceller; }

}  // namespace quorvel::platform::webrtc
