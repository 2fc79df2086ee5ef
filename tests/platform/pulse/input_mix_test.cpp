/*
 * Drives InputMix with hand-made samples and no sound server: samples are pushed per input, and a
 * tick takes a given count from the joined inputs and returns their sum. What an input holds when
 * the tick comes decides its part in it. It joins once it holds a tick and the margin, plays on
 * while only briefly short, and must gather both again after a pause or a restart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pulse/input_mix.hpp"

namespace quorvel::platform::pulse {
namespace {

// Copies the samples out of the span, so that a result compares with a vector and outlives the
// next tick.
std::vector<float> tick(InputMix& mix, std::size_t count) {
    auto span = mix.tick(count);
    return {span.begin(), span.end()};
}

// A tick of 4, a margin of 2, a backlog of 4 throughout.
TEST(InputMix, InputsJoinWithAMarginAndSumClipped) {
    InputMix mix(2, 4);
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.0f)) << "no input: silence at the clock's pace";

    mix.add(1);
    mix.push(1, std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f});
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.0f)) << "a tick without the margin waits";
    mix.push(1, std::vector<float>{0.5f, 0.6f});
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f})) << "from its first sample on";

    mix.add(2);
    // Six samples let input 2 join at once, while input 1, already joined, plays with just its
    // four: 0.5, 0.6, 0.75 and 0.875. The first two sums, 1.4 and 1.5, are clipped to 1.0.
    mix.push(2, std::vector<float>{0.9f, 0.9f, -0.5f, -0.5f, 0.0f, 0.0f});
    mix.push(1, std::vector<float>{0.75f, 0.875f});
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{1.0f, 1.0f, 0.25f, 0.375f})) << "summed, clipped at full scale";

    mix.push(99, std::vector<float>{0.5f});  // never added: ignored
    EXPECT_FALSE(mix.contains(99));
}

TEST(InputMix, AnInputThatEndsIsPlayedOutToItsLastSampleThenGoes) {
    InputMix mix(2, 4);
    mix.add(1);
    mix.push(1, std::vector<float>(6, 0.5f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.5f));
    mix.finish(1);
    // Two samples were left, so these make five: the next tick takes four, and the last comes out
    // alone.
    mix.push(1, std::vector<float>(3, 0.25f));  // still on its way when it ended
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f})) << "below the margin, still played";
    EXPECT_TRUE(mix.contains(1)) << "fed during the last tick: more may come";
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{0.25f, 0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(mix.contains(1)) << "played out, nothing more came";
    EXPECT_EQ(mix.size(), 0u);

    mix.add(2);
    mix.finish(2);  // ended before it ever held a tick
    mix.push(2, std::vector<float>{0.125f});
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{0.125f, 0.0f, 0.0f, 0.0f}));
}

TEST(InputMix, ARestartDropsWhatWasHeldAndEndedInputs) {
    InputMix mix(2, 4);
    mix.add(1);
    mix.add(2);
    mix.push(1, std::vector<float>(8, 0.5f));
    mix.push(2, std::vector<float>(8, 0.25f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.75f));
    mix.finish(2);
    mix.restart();
    EXPECT_FALSE(mix.contains(2)) << "an input that ended goes, unplayed";
    EXPECT_TRUE(mix.contains(1));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.0f)) << "what it held before is gone";
    mix.push(1, std::vector<float>(4, 0.125f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.0f)) << "it joins afresh, with a margin";
    mix.push(1, std::vector<float>(2, 0.125f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.125f));
}

TEST(InputMix, ALateInputPlaysOnAsItComesAndAPausedOneRejoinsWithAMargin) {
    InputMix mix(2, 4);
    mix.add(1);
    mix.push(1, std::vector<float>(6, 0.5f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.5f));
    // Two samples short is less than the backlog of 4, so the input stays joined and the next four
    // play without a margin.
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{0.5f, 0.5f, 0.0f, 0.0f})) << "what it has, then silence";
    mix.push(1, std::vector<float>(4, 0.25f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.25f)) << "late samples play on at once";
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.0f)) << "nothing for as long as the backlog: paused";
    mix.push(1, std::vector<float>(4, 0.125f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.0f)) << "back from a pause, it waits for a tick and a margin";
    mix.push(1, std::vector<float>(2, 0.125f));
    EXPECT_EQ(tick(mix, 4), std::vector<float>(4, 0.125f));
}

TEST(InputMix, AnInputFarAheadOfTheClockLosesItsOldestSamples) {
    InputMix mix(2, 4);
    mix.add(1);
    std::vector<float> ramp(20);
    // Each sample is its index in hundredths, so the output shows which ones were kept.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 100.0f;
    mix.push(1, ramp);
    // 20 held against a tick of 4, a margin of 2 and a backlog of 4: the oldest 14 go, so that
    // what remains after the tick is the margin.
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{0.14f, 0.15f, 0.16f, 0.17f}));
    EXPECT_EQ(tick(mix, 4), (std::vector<float>{0.18f, 0.19f, 0.0f, 0.0f}));
}

TEST(InputMix, ALongRunKeepsEverySampleInOrder) {
    // Deliveries of uneven sizes against a steady clock, as the server hands them over.
    InputMix mix(8, 64);
    mix.add(7);
    std::vector<float> sent;
    std::vector<float> got;
    float next = 0.0f;
    const std::vector<std::size_t> sizes = {16, 0, 24, 8, 16, 16, 32, 0, 8, 16};
    for (int round = 0; round < 50; ++round) {
        std::vector<float> part(sizes[static_cast<std::size_t>(round) % sizes.size()]);
        // Steps of 1/4096 are exact in a float and run from above zero to 680/4096, so no sample
        // is clipped or mistaken for silence.
        for (auto& s : part) s = (next += 1.0f / 4096);
        sent.insert(sent.end(), part.begin(), part.end());
        mix.push(7, part);
        // Ten rounds bring 136 samples and ask for 130, so the queue grows: at most 84 are held
        // before a tick, within the 85 of tick, margin and backlog together. More rounds would
        // pass that and cost samples.
        auto out = tick(mix, 13);
        got.insert(got.end(), out.begin(), out.end());
    }
    // Leading silence while it primes, then the input sample for sample, gaps only where it ran
    // dry: every sample sent is there, in order.
    std::vector<float> heard;
    for (float s : got) {
        if (s != 0.0f) heard.push_back(s);
    }
    ASSERT_FALSE(heard.empty());
    // Compares a prefix only: the first two ticks are silent until 21 samples are held, then 48
    // ticks of 13 play 624 of the 680 sent, and 56 are still held.
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), sent.begin()));
}

}  // namespace
}  // namespace quorvel::platform::pulse
