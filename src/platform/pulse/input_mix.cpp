#include "platform/pulse/input_mix.hpp"

#include <algorithm>

namespace quorvel::platform::pulse {

InputMix::Input* InputMix::find(std::uint32_t input) {
    auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const Input& i) { return i.index == input; });
    return it == inputs_.end() ? nullptr : &*it;
}

void InputMix::add(std::uint32_t input) {
    if (!find(input)) inputs_.push_back({input, {}, 0, false});
}

void InputMix::finish(std::uint32_t input) {
    if (Input* in = find(input)) in->ending = true;
}

bool InputMix::contains(std::uint32_t input) const {
    return std::any_of(inputs_.begin(), inputs_.end(), [&](const Input& i) { return i.index == input; });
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
        // Run dry: it waits for a tick and a margin again before it rejoins.
        if (taken < count && !in.ending) in.joined = false;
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
