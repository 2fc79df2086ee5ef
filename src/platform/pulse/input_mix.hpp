#pragma once
// The sum of several recordings of playback streams, paced by a clock of its own. Every
// input's recording is its own stream with its own delivery times, so each is buffered apart;
// every tick of the clock takes the same span from each and sums it. An input joins the sum
// once it holds a tick and a margin, so that a recording delivered just after the tick does not
// make a gap; an input short of a tick adds silence for what it lacks and plays on from there
// when its samples come, and one that has had nothing for as long as the backlog (it is paused)
// joins again as a new one. An input that ends is played out to its last sample before it
// goes. Used on one thread only: no locks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::platform::pulse {

class InputMix {
public:
    // `margin`: samples an input holds beyond a tick before it joins the sum; `backlog`: the
    // most an input may hold beyond a tick and the margin before its oldest samples go, which
    // bounds what a recording that runs ahead of the clock can cost, and how long an input may
    // have nothing before it counts as paused.
    InputMix(std::size_t margin, std::size_t backlog) : margin_(margin), backlog_(backlog) {}

    void add(std::uint32_t input);
    // The input has ended: what it holds, and what still arrives for it before a tick finds it
    // empty, is played; then it goes.
    void finish(std::uint32_t input);
    // Added and not gone yet.
    bool contains(std::uint32_t input) const;
    std::size_t size() const { return inputs_.size(); }
    // Every input starts afresh, as if just added: what it holds is dropped (it was recorded
    // before a new start); inputs that ended go.
    void restart();

    // An input's next samples; an input not added is ignored.
    void push(std::uint32_t input, std::span<const float> samples);
    // The next `count` samples of the sum, clipped to [-1, 1]; silence while no input plays.
    // Valid until the next call.
    std::span<const float> tick(std::size_t count);

private:
    struct Input {
        std::uint32_t index;
        std::vector<float> samples;
        std::size_t head = 0;  // samples before it are taken
        bool joined = false;
        bool ending = false;
        bool fed = false;      // samples came since the last tick
        std::size_t idle = 0;  // samples of ticks in a row it had nothing for
    };
    Input* find(std::uint32_t input);

    std::size_t margin_;
    std::size_t backlog_;
    std::vector<Input> inputs_;
    std::vector<float> sum_;
};

}  // namespace quorvel::platform::pulse
