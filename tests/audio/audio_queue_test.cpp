/*
 * Checks the bounded queue that takes audio chunks from any number of copied senders to one
 * receiver. A send to a full queue, or to one whose receiver is gone, returns false at once, while
 * an awaited receive sleeps until a chunk comes or the last sender is destroyed. The lifetimes of
 * the senders and the receiver thus act as the close signal, which is why the tests move them into
 * short blocks.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/audio_queue.hpp"
#include "fakes/await.hpp"

namespace quorvel::audio {
namespace {

namespace asio = boost::asio;
using testing::run_for;

// A single slot is the edge where a filled slot could pass for a free one.
class FullQueue : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FullQueue, DropsNewestAndKeepsOldest) {
    const std::size_t capacity = GetParam();
    auto queue = make_audio_queue(capacity);
    ASSERT_TRUE(queue);
    auto& [tx, rx] = queue.value();
    // Tries two more than fit. With capacity 2, chunks 0 and 1 are accepted and 2 and 3 refused,
    // so the drain below yields 0, 1 and then nothing.
    for (std::uint8_t i = 0; i < capacity + 2; ++i) {
        EXPECT_EQ(tx.try_send(AudioChunk{i}), i < capacity) << int(i);
    }
    for (std::uint8_t i = 0; i < capacity; ++i) EXPECT_EQ(rx.try_receive(), AudioChunk{i});
    EXPECT_FALSE(rx.try_receive());
    for (std::uint8_t round = 0; round < 3; ++round) {  // room again once drained, round after round
        EXPECT_TRUE(tx.try_send(AudioChunk{9, round}));
        EXPECT_EQ(rx.try_receive(), (AudioChunk{9, round}));
    }
}

INSTANTIATE_TEST_SUITE_P(AudioQueue, FullQueue, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "Capacity" + std::to_string(info.param); });

TEST(AudioQueue, ClosesWhenLastSenderGoesAfterDraining) {
    asio::io_context io;
    auto queue = make_audio_queue();
    auto& [tx, rx] = queue.value();
    {
        // Both live senders die with this block. The moved-from tx stays in the pair and must not
        // count as a sender, or the second receive would never finish.
        AudioSender copy = tx;
        EXPECT_TRUE(copy.try_send(AudioChunk{1, 2}));
        AudioSender gone = std::move(tx);
    }
    auto first = run_for(io, rx.receive());
    EXPECT_EQ(first, (AudioChunk{1, 2}));
    EXPECT_TRUE(rx.closed_and_empty());
    EXPECT_EQ(run_for(io, rx.receive()), std::nullopt);
}

TEST(AudioQueue, DroppedReceiverMakesSendsFail) {
    auto queue = make_audio_queue();
    // A copy, so the pair keeps its own sender and the failed send can come only from the missing
    // receiver.
    auto tx = queue.value().first;
    { auto rx = std::move(queue.value().second); }
    EXPECT_FALSE(tx.try_send(AudioChunk{1}));
}

TEST(AudioQueue, EmptyChunksAreOrdinaryChunks) {
    auto queue = make_audio_queue();
    auto& [tx, rx] = queue.value();
    EXPECT_TRUE(tx.try_send(AudioChunk{}));
    // Tells a received chunk without bytes apart from no chunk at all.
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

// Producers on several threads, a sleeping consumer woken only by them: every chunk that was
// accepted arrives exactly once and in each producer's order.
TEST(AudioQueue, ConcurrentProducersWakeTheConsumer) {
    asio::io_context io;
    // Far fewer slots than the 6000 chunks sent, so refusals are allowed and counted out.
    auto queue = make_audio_queue(16);
    auto& [tx, rx] = queue.value();
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 2000;
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([sender = tx, p, &accepted]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                // Byte 0 is the producer, bytes 1 and 2 the sequence number, low byte first: 1999
                // travels as 207 and 7, and 207 + 7 * 256 gives it back.
                AudioChunk chunk{static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(i & 0xff),
                                 static_cast<std::uint8_t>(i >> 8)};
                if (sender.try_send(std::move(chunk))) ++accepted;
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    { AudioSender last = std::move(tx); }

    auto consume = [&]() -> asio::awaitable<int> {
        int received = 0;
        int last_seen[kProducers] = {-1, -1, -1};
        // Ends on the empty result that follows the last sender, so the original tx has to be
        // dropped before this runs.
        while (auto chunk = co_await rx.receive()) {
            int p = (*chunk)[0];
            int i = (*chunk)[1] | ((*chunk)[2] << 8);
            // Greater, not next: refused chunks leave gaps, but a repeated or reordered one fails.
            EXPECT_GT(i, last_seen[p]);
            last_seen[p] = i;
            ++received;
        }
        co_return received;
    };
    int received = run_for(io, consume(), std::chrono::seconds(30));
    // A chunk can arrive before its producer has counted it, so the total is read only after the
    // joins.
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, accepted.load());
    EXPECT_GT(received, 0);
}

}  // namespace
}  // namespace quorvel::audio
