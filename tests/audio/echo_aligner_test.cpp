// The echo canceller's timeline: which far-end frames reach the canceller before which
// near-end frame, and that every microphone sample goes on whatever the far end does.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "audio/echo_aligner.hpp"
#include "fakes/fake_echo_canceller.hpp"

namespace quorvel::audio {
namespace {

using namespace std::chrono_literals;
using platform::kEchoFrameSamples;
using testing::FakeEchoCanceller;
using testing::FakeEchoLog;
using Calls = std::vector<std::string>;

const CaptureClock::time_point kStart = CaptureClock::time_point{} + 100s;

CaptureClock::time_point at(std::chrono::microseconds since_start) { return kStart + since_start; }

// `frames` 10 ms frames, the k-th filled with first + k.
std::vector<std::int16_t> frames_from(int first, std::size_t frames) {
    std::vector<std::int16_t> out;
    for (std::size_t k = 0; k < frames; ++k) out.insert(out.end(), kEchoFrameSamples, std::int16_t(first + int(k)));
    return out;
}

TimedSamples far_at(std::chrono::microseconds when, std::vector<std::int16_t> samples) {
    return TimedSamples{at(when), std::move(samples)};
}

std::shared_ptr<FakeEchoLog> log_lagging_by(std::size_t latency) {
    auto log = std::make_shared<FakeEchoLog>();
    log->latency = latency;
    return log;
}

struct Aligned {
    std::shared_ptr<FakeEchoLog> log;
    FakeEchoCanceller canceller;
    EchoAligner aligner;
    explicit Aligned(EchoAlignerOptions options = {.only_while_heard = false, .lead = 0ms, .echo_offset = 0ms},
                     std::size_t latency = 0)
        : log(log_lagging_by(latency)), canceller(log), aligner(canceller, options) {}
};

TEST(EchoAligner, FarEndFramesUpToANearFramesStartGoFirst) {
    Aligned a;
    a.aligner.far(far_at(0ms, frames_from(100, 3)));
    auto out = a.aligner.near(at(10ms), frames_from(1000, 2));
    EXPECT_EQ(a.log->snapshot(), (Calls{"F100", "F101", "N1000@0", "F102", "N1001@0"}));
    EXPECT_EQ(out, std::vector<std::int16_t>(2 * kEchoFrameSamples, 500));  // both frames cancelled
}

// Where the far end has nothing for a near frame's time, the canceller gets silence for it, one
// far frame per near frame; what comes later for that time is dropped, never given late in a
// burst.
TEST(EchoAligner, FarEndMissingForItsTimeIsSilenceAndWhatComesLaterIsDropped) {
    Aligned a;
    a.aligner.far(far_at(0ms, frames_from(100, 1)));
    a.aligner.near(at(0ms), frames_from(1000, 1));
    a.aligner.near(at(10ms), frames_from(1001, 3));
    a.aligner.far(far_at(10ms, frames_from(200, 5)));  // 10-60 ms, of which 10-40 ms had silence
    a.aligner.near(at(40ms), frames_from(1004, 2));
    EXPECT_EQ(a.log->snapshot(), (Calls{"F100", "N1000@0", "F0", "N1001@0", "F0", "N1002@0", "F0", "N1003@0", "F203",
                                        "N1004@0", "F204", "N1005@0"}));
}

// A delivery's stamp is never before its samples were captured, and on a busy machine often
// well after: late deliveries follow on from the samples before them, an early one moves the
// timeline earlier, a gap is silence only once every delivery for a whole window came that
// late, and a long gap or a step back starts the timeline afresh.
struct GapCase {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, int>> far;  // one frame each: when, value
    std::chrono::milliseconds window;
    std::chrono::milliseconds near_at;
    Calls calls;
};

class FarEndGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(FarEndGap, IsPlacedOnTheTimeline) {
    const auto& c = GetParam();
    Aligned a(EchoAlignerOptions{
        .only_while_heard = false, .timeline = {.window = c.window}, .lead = 0ms, .echo_offset = 0ms});
    for (const auto& [when, value] : c.far) a.aligner.far(far_at(when, frames_from(value, 1)));
    a.aligner.near(at(c.near_at), frames_from(1000, 1));
    EXPECT_EQ(a.log->snapshot(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FarEndGap,
    ::testing::Values(
        GapCase{"Jitter", {{0ms, 100}, {90ms, 200}}, 2000ms, 30ms, {"F100", "F200", "F0", "F0", "N1000@0"}},
        // A busy machine: 120 ms late, the next on time again.
        GapCase{"LateDeliveryFollowsOn",
                {{0ms, 100}, {130ms, 200}, {20ms, 300}},
                2000ms,
                130ms,
                [] {
                    Calls calls{"F100", "F200", "F300"};
                    calls.insert(calls.end(), 11, "F0");  // 30-130 ms: nothing came for it
                    calls.emplace_back("N1000@0");
                    return calls;
                }()},
        // Stamped first when its code ran late: the next delivery shows it.
        GapCase{"EarlyDeliveryMovesItEarlier", {{50ms, 100}, {40ms, 200}}, 2000ms, 35ms, {"F100", "N1000@-5"}},
        GapCase{"SustainedGapIsSilence",
                {{0ms, 100}, {130ms, 200}},
                100ms,
                130ms,
                [] {
                    Calls calls{"F100"};
                    calls.insert(calls.end(), 12, "F0");  // 120 ms
                    calls.insert(calls.end(), {"F200", "N1000@0"});
                    return calls;
                }()},
        GapCase{"LongGapRestarts", {{0ms, 100}, {3000ms, 200}}, 2000ms, 3000ms, {"F200", "N1000@0"}},
        GapCase{"StepBackRestarts", {{0ms, 100}, {-2000ms, 200}}, 2000ms, -2000ms, {"F200", "N1000@0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The microphone's chunks are stamped when the stage gets to them: one that waited does not
// move the near end's place against the far end.
TEST(EchoAligner, LateNearChunksFollowOnFromTheSamplesBefore) {
    Aligned a;
    a.aligner.far(far_at(0ms, frames_from(100, 10)));
    a.aligner.near(at(0ms), frames_from(1000, 1));
    a.aligner.near(at(160ms), frames_from(1001, 1));  // 150 ms late
    a.aligner.near(at(20ms), frames_from(1002, 1));
    EXPECT_EQ(a.log->snapshot(), (Calls{"F100", "N1000@0", "F101", "N1001@0", "F102", "N1002@0"}));
}

TEST(EchoAligner, FarEndTooOldToMatterIsNotGiven) {
    Aligned a;
    a.aligner.far(far_at(0ms, frames_from(100, 1)));
    a.aligner.near(at(1000ms), frames_from(1000, 1));
    EXPECT_EQ(a.log->snapshot(), (Calls{"N1000@0"}));
}

TEST(EchoAligner, FarEndWaitingForTheNearEndIsBounded) {
    Aligned a;
    a.aligner.far(far_at(0ms, frames_from(100, 300)));  // 3 s, of which 2 s are kept
    a.aligner.near(at(1000ms), frames_from(1000, 1));
    EXPECT_EQ(a.log->snapshot(), (Calls{"F200", "N1000@0"}));
}

// Whatever the far end does, every microphone sample goes on, in order: cancelled in whole
// frames, the rest held until the next chunk or the flush.
struct NearCase {
    const char* name;
    std::vector<std::size_t> chunk_sizes;
    // Far-end chunks given before the near chunk of the same index: start (ms) and frames.
    std::vector<std::pair<int, std::size_t>> far;
};

class EveryNearSample : public ::testing::TestWithParam<NearCase> {};

TEST_P(EveryNearSample, GoesOn) {
    const auto& c = GetParam();
    Aligned a;
    std::vector<std::int16_t> sent;
    std::vector<std::int16_t> got;
    auto near_at = 0us;
    for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
        if (i < c.far.size() && c.far[i].second > 0) {
            a.aligner.far(far_at(std::chrono::milliseconds(c.far[i].first), frames_from(40, c.far[i].second)));
        }
        std::vector<std::int16_t> chunk(c.chunk_sizes[i]);
        for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = std::int16_t((sent.size() + k) % 20000);
        auto out = a.aligner.near(at(near_at), chunk);
        got.insert(got.end(), out.begin(), out.end());
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        near_at += std::chrono::microseconds(chunk.size() * 1000000 / 16000);
    }
    const std::size_t cancelled = got.size();
    EXPECT_EQ(cancelled % kEchoFrameSamples, 0u);
    auto held = a.aligner.flush();
    got.insert(got.end(), held.begin(), held.end());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        const std::int16_t want = k < cancelled ? std::int16_t(sent[k] / 2) : sent[k];
        ASSERT_EQ(got[k], want) << "sample " << k;
    }
    EXPECT_TRUE(a.aligner.flush().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EveryNearSample,
    ::testing::Values(NearCase{"NoFarEndAtAll", {441, 37, 1000, 160, 1}, {}},
                      NearCase{"FarEndStopsMidway", {320, 320, 320, 320, 320}, {{0, 2}, {20, 2}}},
                      NearCase{"FarEndRestartsLater", {480, 480, 480, 480}, {{0, 3}, {0, 0}, {5000, 3}, {5030, 3}}},
                      NearCase{"FarEndRunsAhead", {160, 160, 160}, {{0, 250}}},
                      NearCase{"FarEndInTinyPieces", {800, 800}, {{0, 1}, {10, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The canceller's output lags its input, as real ones do; where the output taken changes
// between it and the microphone's own samples, and back, no sample is lost or comes twice.
struct LagCase {
    const char* name;
    std::size_t latency;
    std::size_t chunk;
};

class LaggingCanceller : public ::testing::TestWithParam<LagCase> {};

TEST_P(LaggingCanceller, EveryNearSampleGoesOnOnceWhereTheOutputTakenChanges) {
    const auto& c = GetParam();
    Aligned a(EchoAlignerOptions{.only_while_heard = true, .hold = 100ms, .lead = 0ms, .echo_offset = 0ms}, c.latency);
    // Far-end sound for 0-50 ms and 400-450 ms of one second: cancelled output taken twice.
    std::vector<std::int16_t> far(16000, 0);
    std::fill_n(far.begin(), 800, 1000);
    std::fill_n(far.begin() + 6400, 800, 1000);
    a.aligner.far(far_at(0ms, far));
    std::vector<std::int16_t> sent(16000 + 77);
    for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = std::int16_t(10000 + k % 10000);
    std::vector<std::int16_t> got;
    for (std::size_t i = 0; i < sent.size(); i += c.chunk) {
        const std::size_t n = std::min(c.chunk, sent.size() - i);
        auto out = a.aligner.near(at(std::chrono::microseconds(i * 1000000 / 16000)),
                                  std::span<const std::int16_t>(sent.data() + i, n));
        got.insert(got.end(), out.begin(), out.end());
    }
    auto held = a.aligner.flush();
    got.insert(got.end(), held.begin(), held.end());
    ASSERT_EQ(got.size(), sent.size());
    std::string runs;  // 'C' cancelled, 'U' untouched, one letter per run of samples
    for (std::size_t k = 0; k < sent.size(); ++k) {
        ASSERT_TRUE(got[k] == sent[k] || got[k] == sent[k] / 2) << "sample " << k << ": " << got[k];
        const char kind = got[k] == sent[k] ? 'U' : 'C';
        if (runs.empty() || runs.back() != kind) runs += kind;
    }
    EXPECT_EQ(runs, "CUCU");
}

INSTANTIATE_TEST_SUITE_P(Cases, LaggingCanceller,
                         ::testing::Values(LagCase{"NoLatency", 0, 320}, LagCase{"WebRtcLatency", 112, 320},
                                           LagCase{"OddChunks", 112, 441}, LagCase{"AlmostAFrame", 159, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancelling only while the far end is heard: the canceller runs on every frame, and its output
// is taken from the lead before the far end's first audible sample to the hold after its last;
// every other frame goes on exactly as it came.
struct GateCase {
    const char* name;
    std::chrono::milliseconds lead;
    std::size_t first_cancelled;  // frame index
};

class HeardFarEnd : public ::testing::TestWithParam<GateCase> {};

TEST_P(HeardFarEnd, GatesWhichFramesAreCancelled) {
    const auto& c = GetParam();
    Aligned a(EchoAlignerOptions{.only_while_heard = true, .hold = 1500ms, .lead = c.lead, .echo_offset = 0ms});
    a.aligner.far(far_at(0ms, std::vector<std::int16_t>(1600, 32)));  // at the floor: not sound
    auto speech = std::vector<std::int16_t>(160, 0);
    speech[79] = -33;  // the only audible sample, 104.9375 ms in; then nothing more comes
    a.aligner.far(far_at(100ms, speech));
    const auto in = frames_from(1000, 170);  // 0-1.7 s
    const auto out = a.aligner.near(at(0ms), in);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t k = 0; k < 170; ++k) {
        const bool cancelled = k >= c.first_cancelled && k <= 160;  // up to 104.9 ms + 1.5 s
        EXPECT_EQ(out[k * kEchoFrameSamples], cancelled ? in[k * kEchoFrameSamples] / 2 : in[k * kEchoFrameSamples])
            << "frame " << k;
    }
    const auto calls = a.log->snapshot();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call[0] == 'N'; }), 170)
        << "the canceller sees every frame";
}

INSTANTIATE_TEST_SUITE_P(Cases, HeardFarEnd,
                         ::testing::Values(GateCase{"NoLead", 0ms, 10},
                                           // The echo of the first word after a silence is covered.
                                           GateCase{"Lead", 50ms, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which output is taken while the near end may talk over the far end. Per 10 ms frame: 'E' an
// echo alone (the strong output takes it down 36 dB), 'V' a voice over it (6 dB), 'Q' quiet; and
// 'S' the strong output taken, 'G' the gentle one, '-' nothing to tell (silence either way).
struct TalkCase {
    const char* name;
    std::string frames;
    std::string taken;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

class NearEndTalk : public ::testing::TestWithParam<TalkCase> {};

TEST_P(NearEndTalk, TakesTheGentleOutputOnlyForAVoiceOverALearnedEcho) {
    const auto& c = GetParam();
    ASSERT_EQ(c.frames.size(), c.taken.size());
    Aligned a(EchoAlignerOptions{.only_while_heard = false,
                                 .talk_loss_db = 30,
                                 .talk_frames = 2,
                                 .talk_hold = 300ms,
                                 .learned_within = 1500ms,
                                 .learn_first = 0ms,
                                 .lead = 0ms,
                                 .echo_offset = 0ms});
    a.log->gentle_divisor = 4;
    std::string taken;
    for (std::size_t k = 0; k < c.frames.size(); ++k) {
        a.log->strong_divisor = c.frames[k] == 'E' ? 64 : 2;
        const std::int16_t level = c.frames[k] == 'Q' ? 0 : 1000;
        const auto out =
            a.aligner.near(at(std::chrono::milliseconds(10 * k)), std::vector<std::int16_t>(kEchoFrameSamples, level));
        ASSERT_EQ(out.size(), kEchoFrameSamples);
        taken += level == 0 ? '-' : out[0] == 250 ? 'G' : 'S';
    }
    EXPECT_EQ(taken, c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearEndTalk,
    ::testing::Values(
        // Before any frame lost much, an echo the canceller has not learned looks like a voice.
        TalkCase{"NothingLearnedYet", "VVVVV", "SSSSS"}, TalkCase{"VoiceOverALearnedEcho", "EVVVE", "SSGGG"},
        TalkCase{"SingleFramesAreNotAVoice", "EVEVEVE", "SSSSSSS"},
        // The gentle output holds for 300 ms after the second frame in a row, echo or not.
        TalkCase{"HoldsAfterTheVoice", "EVV" + repeat('E', 32), "SSG" + repeat('G', 29) + "SSS"},
        // Learned within 1.5 s; silence in between teaches nothing.
        TalkCase{"LearnedAWhileAgo", "E" + repeat('Q', 100) + "VV", "S" + repeat('-', 100) + "SG"},
        TalkCase{"LearnedTooLongAgo", "E" + repeat('Q', 160) + "VV", "S" + repeat('-', 160) + "SS"}),
    [](const auto& info) { return std::string(info.param.name); });

// Early in a session the echo may lose much once before the room is learned: the gentle output
// waits for enough audible far end.
TEST(EchoAligner, NoGentleOutputBeforeEnoughOfTheFarEndWasHeard) {
    Aligned a(EchoAlignerOptions{.only_while_heard = false, .learn_first = 100ms, .lead = 0ms, .echo_offset = 0ms});
    a.log->gentle_divisor = 4;
    std::string taken;
    auto frames = [&](std::chrono::milliseconds from, const std::string& kinds) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            a.log->strong_divisor = kinds[k] == 'E' ? 64 : 2;
            const auto out = a.aligner.near(at(from + std::chrono::milliseconds(10 * k)),
                                            std::vector<std::int16_t>(kEchoFrameSamples, 1000));
            taken += out[0] == 250 ? 'G' : 'S';
        }
    };
    a.aligner.far(far_at(0ms, std::vector<std::int16_t>(1600, 1000)));  // audible from 0 to 100 ms
    frames(10ms, "EVVVVVVVVV");
    // At 90 ms, 100 ms of it has been given: from then on two frames of voice in a row count.
    EXPECT_EQ(taken, "SSSSSSSSSG");
}

TEST(EchoAligner, FarEndWithinTheLeadGoesFirst) {
    // Told as the delay: 30 ms ahead, and the echo expected 10 ms before the far end's time.
    Aligned a(EchoAlignerOptions{.only_while_heard = false, .lead = 30ms, .echo_offset = -10ms});
    a.aligner.far(far_at(0ms, frames_from(100, 6)));
    a.aligner.near(at(0ms), frames_from(1000, 1));
    EXPECT_EQ(a.log->snapshot(), (Calls{"F100", "F101", "F102", "F103", "N1000@20"}));
}

// Whether the near end waits for far-end audio on its way: only while the far end is live,
// until it has reached the near end plus the lead, heard or not.
TEST(EchoAligner, WaitsForALiveFarEndOnly) {
    Aligned a(EchoAlignerOptions{.only_while_heard = true, .lead = 100ms, .live = 300ms});
    EXPECT_FALSE(a.aligner.waiting_for_far(at(0ms), at(0ms))) << "no far end yet";
    a.aligner.far(far_at(0ms, frames_from(1000, 10)));  // audible, up to 100 ms
    EXPECT_TRUE(a.aligner.waiting_for_far(at(50ms), at(100ms)));
    EXPECT_FALSE(a.aligner.waiting_for_far(at(0ms), at(100ms))) << "it has come";
    EXPECT_FALSE(a.aligner.waiting_for_far(at(50ms), at(401ms))) << "it stopped delivering";
    a.aligner.far(far_at(100ms, std::vector<std::int16_t>(3200, 0)));  // silence up to 300 ms
    EXPECT_FALSE(a.aligner.waiting_for_far(at(200ms), at(300ms)));
    EXPECT_TRUE(a.aligner.waiting_for_far(at(250ms), at(300ms))) << "silence tells that no echo is on its way";
}

}  // namespace
}  // namespace quorvel::audio
