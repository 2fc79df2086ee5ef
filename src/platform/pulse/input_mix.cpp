#include "platform/pulse/input_mix.hpp"

#include <algorithm>

namespace quorvel::platform::pulse {

InputMix::Input* InputMix::find(std::uint32_t input) {
    auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const Input& i) { return i.index == input; });
    return it == inputs_.end() ? nullptr : &*it;
}

void InputMix::add(std::uint32_t input) {
    if (!find(input)) inputs_.push_back({input, {}});
}

void InputMix::finish(std::uint32_t input) {
    if (Input* in = find(input)) in->ending = true;
}

bool InputMix::contains(std::uint32_t input) const {
    return std::any_of(inputs_.begin(), inputs_.end(), [&](const Input& i) { return i.index == input; });
}

void InputMix::restart() {
    std::erase_if(inputs_, [](const Input& in) { return in.ending; });
    for (auto& in : inputs_) in = Input{in.index, {}};
}

void InputMix::push(std::uint32_t input, std::span<const float> samples) {
    Input* in = find(input);
    if (!in) return;
    in->samples.insert(in->samples.end(), samples.begin(), samples.end());
    in->fed = in->fed || !samples.empty();
}

std::span<const float> InputMix::tick(std::size_t count) {
    sum_.assign(count, 0.0f);
    for (auto& in : inputs_) {
        std::size_t held = in.samples.size() - in.head;
        if (!in.joined && (held >= count + margin_ || in.ending)) in.joined = true;
        if (!in.joined) continue;
        if (held > count + margin_ + backlog_) {
            // Ahead of the clock by more than the bound: the oldest go.
            in.head += held - count - margin_;
            held = count + margin_;
        }
        const std::size_t taken = std::min(held, count);
        const float* from = in.samples.data() + in.head;
        for (std::size_t n = 0; n < taken; ++n) sum_[n] += from[n];
        in.head += taken;
        // Short of a tick, its recording is late (a busy machine, a stream that restarts on
        // another output): the rest of the tick is silent and what comes late plays on from the
        // next one, so that the lateness becomes the input's margin from then on. Waiting for a
        // whole tick and margin again would make the gap longer than the lateness. Only an
        // input that has delivered nothing for as long as the backlog (a paused player) leaves
        // the sum and waits for them.
        in.idle = taken > 0 ? 0 : in.idle + count;
        if (in.idle >= backlog_ && !in.ending) {
            in.joined = false;
            in.idle = 0;
        }
        if (in.head * 2 >= in.samples.size()) {
            in.samples.erase(in.samples.begin(), in.samples.begin() + static_cast<std::ptrdiff_t>(in.head));
            in.head = 0;
        }
    }
    // An ended input goes once it is played out and nothing more has come for it.
    std::erase_if(inputs_, [](const Input& in) { return in.ending && !in.fed && in.head == in.samples.size(); });
    for (auto& in : inputs_) in.fed = false;
    if (!inputs_.empty()) {
        for (auto& s : sum_) s = std::clamp(s, -1.0f, 1.0f);
    }
    return sum_;
}

}  // namespace quorvel::platform::pulse
