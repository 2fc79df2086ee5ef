#include "platform/speex/speex_echo_filter.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <speex/speex_echo.h>

namespace quorvel::platform::speex {

namespace {
using Frame = std::array<std::int16_t, kEchoFrameSamples>;
constexpr int kRate = 16000;
}  // namespace

struct SpeexEchoFilter::State {
    SpeexEchoState* echo = nullptr;
    // The far frame waiting for its near frame. The caller gives one far frame per near frame
    // once running; more only after a start or a gap, when all but the newest are history the
    // filter pairs with nothing.
    std::optional<Frame> far;
    Frame near{};
    Frame out{};
    ~State() {
        if (echo != nullptr) speex_echo_state_destroy(echo);
    }
};

Result<SpeexEchoFilter> SpeexEchoFilter::make(int tail) {
    auto state = std::make_unique<State>();
    state->echo = speex_echo_state_init(static_cast<int>(kEchoFrameSamples), tail);
    if (state->echo == nullptr) return fail("the echo filter could not be created");
    int rate = kRate;
    speex_echo_ctl(state->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    return SpeexEchoFilter(std::move(state));
}

SpeexEchoFilter::SpeexEchoFilter(std::unique_ptr<State> state) : state_(std::move(state)) {}
SpeexEchoFilter::SpeexEchoFilter(SpeexEchoFilter&&) noexcept = default;
SpeexEchoFilter& SpeexEchoFilter::operator=(SpeexEchoFilter&&) noexcept = default;
SpeexEchoFilter::~SpeexEchoFilter() = default;

void SpeexEchoFilter::analyze_far(std::span<const std::int16_t, kEchoFrameSamples> frame) {
    auto& far = state_->far.emplace();
    std::copy(frame.begin(), frame.end(), far.begin());
}

void SpeexEchoFilter::filter(std::span<std::int16_t, kEchoFrameSamples> frame) {
    auto& s = *state_;
    // No far frame for this one: the far end was silent for it.
    const Frame far = s.far.value_or(Frame{});
    s.far.reset();
    std::copy(frame.begin(), frame.end(), s.near.begin());
    speex_echo_cancellation(s.echo, s.near.data(), far.data(), s.out.data());
    std::copy(s.out.begin(), s.out.end(), frame.begin());
}

}  // namespace quorvel::platform::speex
