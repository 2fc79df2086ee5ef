// The microphone's echo stage against a recording canceller: what passes untouched, what is
// cancelled, and that every sample goes on.

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audio/echo_stage.hpp"
#include "audio/pcm.hpp"
#include "fakes/await.hpp"
#include "fakes/eventually.hpp"
#include "fakes/fake_echo_canceller.hpp"
#include "fakes/log_capture.hpp"

namespace quorvel::audio {
namespace {

using namespace quorvel::testing;
using platform::OutputKind;
using platform::OutputRoute;

class FixedRoute final : public platform::OutputRouteProbe {
public:
    explicit FixedRoute(Result<OutputRoute> route) : route_(std::move(route)) {}
    Result<OutputRoute> default_output() override {
        ++asked;
        return route_;
    }
    std::atomic<int> asked{0};

private:
    Result<OutputRoute> route_;
};

std::vector<std::int16_t> samples_of(const AudioChunk& chunk) {
    std::vector<std::int16_t> out(chunk.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8));
    }
    return out;
}

struct StageCase {
    const char* name;
    EchoMode mode;
    OutputKind output;
    bool far_audible;
    bool cancelled;  // the samples went through the canceller
    bool as_chunks;  // the very chunks went on, not only their samples
    const char* line;
};

class EchoStageRun : public ::testing::Test {
protected:
    // Starts the stage, lets it decide, then offers the far end (if any) and the microphone's
    // chunks, closes both, and waits for the stage's end; what it sent on.
    std::vector<AudioChunk> run(EchoMode mode, std::shared_ptr<FixedRoute> route, bool far_audible,
                                const std::vector<AudioChunk>& mic_chunks) {
        auto [mic_tx, mic_rx] = std::move(make_audio_queue().value());
        auto [far_tx, far_rx] = std::move(make_queue<TimedSamples>(kAudioQueueCapacity).value());
        auto [out_tx, out_rx] = std::move(make_audio_queue().value());

        EchoStageDeps deps{mode, fake_echo_cancellers(echo), route, &pool};
        auto task = [&]() -> boost::asio::awaitable<bool> {
            co_await echo_stage(std::move(mic_rx), std::move(far_rx), std::move(out_tx), std::move(deps));
            co_return true;
        };
        bool ended = false;
        std::thread stage([&] { ended = run_for(io, task()); });
        EXPECT_TRUE(eventually([&] { return log.contains("Echo cancellation"); }));
        if (far_audible) {
            // 100 ms of sound that played a quarter of a second ago: every microphone chunk that
            // follows is within the hold after it, and the far end is not so old that the aligner
            // drops it as stale however the chunks are batched (half a second before the lead).
            // A stage without a canceller has closed the far end's queue: the offer is dropped.
            far_tx.try_send(TimedSamples{CaptureClock::now() - std::chrono::milliseconds(250),
                                         std::vector<std::int16_t>(1600, 3000)});
        }
        { auto closed = std::move(far_tx); }
        for (auto chunk : mic_chunks) EXPECT_TRUE(mic_tx.try_send(std::move(chunk)));
        { auto closed = std::move(mic_tx); }
        stage.join();
        EXPECT_TRUE(ended);
        std::vector<AudioChunk> out;
        while (auto chunk = out_rx.try_receive()) out.push_back(std::move(*chunk));
        EXPECT_TRUE(out_rx.closed_and_empty());
        return out;
    }

    std::vector<AudioChunk> odd_chunks() {
        std::vector<AudioChunk> chunks;
        std::int16_t next = 1;
        for (std::size_t size : {441u, 160u, 37u, 1000u, 962u}) {
            std::vector<std::int16_t> s(size);
            for (auto& x : s) x = next++;
            chunks.push_back(i16_to_le_bytes(s));
        }
        return chunks;
    }

    LogCapture log;
    std::shared_ptr<FakeEchoLog> echo = std::make_shared<FakeEchoLog>();
    boost::asio::thread_pool pool{1};
    boost::asio::io_context io;
};

class EchoStage : public EchoStageRun, public ::testing::WithParamInterface<StageCase> {};

TEST_P(EchoStage, PassesOrCancelsEverySample) {
    const auto& c = GetParam();
    auto route = std::make_shared<FixedRoute>(OutputRoute{c.output, "Out", "port type x"});
    const auto in = odd_chunks();
    const auto out = run(c.mode, route, c.far_audible, in);

    std::vector<std::int16_t> sent, got;
    for (const auto& chunk : in) {
        auto s = samples_of(chunk);
        sent.insert(sent.end(), s.begin(), s.end());
    }
    for (const auto& chunk : out) {
        auto s = samples_of(chunk);
        got.insert(got.end(), s.begin(), s.end());
    }
    ASSERT_EQ(got.size(), sent.size());
    if (c.as_chunks) {
        EXPECT_EQ(out, in) << "the very chunks, byte for byte";
    } else if (!c.cancelled) {
        EXPECT_EQ(got, sent) << "sample for sample";
    } else {
        const std::size_t whole = sent.size() - sent.size() % platform::kEchoFrameSamples;
        for (std::size_t k = 0; k < sent.size(); ++k) {
            ASSERT_EQ(got[k], k < whole ? sent[k] / 2 : sent[k]) << "sample " << k;
        }
    }
    EXPECT_EQ(log.count_message(c.line), 1u);
    EXPECT_EQ(route->asked.load(), c.mode == EchoMode::Auto ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoStage,
    ::testing::Values(
        StageCase{"AutoHeadphones", EchoMode::Auto, OutputKind::Headphones, true, false, true,
                  "Echo cancellation off: \"auto\": the output Out is headphones (port type x)"},
        StageCase{"AutoSpeakersNothingPlays", EchoMode::Auto, OutputKind::Speakers, false, false, false,
                  "Echo cancellation on: \"auto\": the output Out is speakers (port type x); runs while other "
                  "audio plays"},
        StageCase{"AutoSpeakersWhilePlaying", EchoMode::Auto, OutputKind::Speakers, true, true, false,
                  "Echo cancellation on: \"auto\": the output Out is speakers (port type x); runs while other "
                  "audio plays"},
        StageCase{"OnNothingPlays", EchoMode::On, OutputKind::Headphones, false, true, false,
                  "Echo cancellation on: the session's setting is \"on\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EchoStageRun, CancellerThatCannotStartLeavesTheMicrophoneUntouched) {
    echo->make_error = "no memory";
    const auto in = odd_chunks();
    EXPECT_EQ(run(EchoMode::On, nullptr, true, in), in);
    EXPECT_EQ(log.count_message("Echo cancellation off: the echo canceller could not start: no memory"), 1u);
}

}  // namespace
}  // namespace quorvel::audio
