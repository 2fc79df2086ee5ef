/*
 * Checks a bounded queue of audio chunks through its two ends, a sender that can be copied and a
 * receiver. Chunks go in with try_send, which answers at once whether there was room, and come out
 * either with try_receive or by awaiting receive on an io_context. The end of the stream is
 * carried by ownership: it comes when the last sender is gone and what was queued has been taken.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "audio/audio_queue.hpp"
#include "fakes/await.hpp"

namespace quorvel::audio {
namespace {

namespace asio = boost::asio;
using testing::run_for;

TEST(AudioQueue, FullQueueDropsNewestAndKeepsOldest) {
    auto queue = make_audio_queue(3);
    ASSERT_TRUE(queue);
    auto& [tx, rx] = queue.value();
    for (std::uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tx.try_send(AudioChunk{i}), i < 3) << int(i);
    }
    for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(rx.try_receive(), AudioChunk{i});
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(tx.try_send(AudioChunk{9}));  // room again once drained
}

TEST(AudioQueue, ClosesWhenLastSenderGoesAfterDraining) {
    asio::io_context io;
    auto queue = make_audio_queue();
    auto& [tx, rx] = queue.value();
    {
        AudioSender copy = tx;
        EXPECT_TRUE(copy.try_send(AudioChunk{1, 2}));
        // Moving tx here leaves no live sender outside this block, so both handles end at its
        // brace while one chunk is still queued. That chunk must still be delivered before the
        // queue counts as closed.
        AudioSender gone = std::move(tx);
    }
    auto first = run_for(io, rx.receive());
    EXPECT_EQ(first, (AudioChunk{1, 2}));
    EXPECT_TRUE(rx.closed_and_empty());
    // An empty optional marks the end; receive must complete here, not wait for a chunk that can
    // no longer come.
    EXPECT_EQ(run_for(io, rx.receive()), std::nullopt);
}

TEST(AudioQueue, DroppedReceiverMakesSendsFail) {
    auto queue = make_audio_queue();
    auto tx = queue.value().first;
    { auto rx = std::move(queue.value().second); }
    EXPECT_FALSE(tx.try_send(AudioChunk{1}));
}

TEST(AudioQueue, EmptyChunksAreOrdinaryChunks) {
    auto queue = make_audio_queue();
    auto& [tx, rx] = queue.value();
    EXPECT_TRUE(tx.try_send(AudioChunk{}));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    // A chunk without bytes must stay distinct from the empty optional that means no chunk.
    EXPECT_TRUE(got->empty());
}

// Producers on several threads, a sleeping consumer woken only by them: every chunk that was
// accepted arrives exactly once and in each producer's order.
TEST(AudioQueue, ConcurrentProducersWakeTheConsumer) {
    asio::io_context io;
    auto queue = make_audio_queue(16);
    auto& [tx, rx] = queue.value();
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 2000;
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([sender = tx, p, &accepted]() mutable {
            for (int i = 0; i < kPerProducer; ++i) {
                // The bytes are producer, low byte and high byte of i: 1999 travels as 207 and 7,
                // and the consumer gets back 207 + 7 * 256.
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
        // Starts at -1 so that index 0 passes the strict comparison. Gaps are allowed, since a
        // full queue refuses chunks, but a repeat or a step back fails.
        int last_seen[kProducers] = {-1, -1, -1};
        while (auto chunk = co_await rx.receive()) {
            int p = (*chunk)[0];
            int i = (*chunk)[1] | ((*chunk)[2] << 8);
            EXPECT_GT(i, last_seen[p]);
            last_seen[p] = i;
            ++received;
        }
        co_return received;
    };
    // Finishes only once each producer thread has ended and released its own sender, which is why
    // the original tx is given up beforehand.
    int received = run_for(io, consume(), std::chrono::seconds(30));
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, accepted.load());
    EXPECT_GT(received, 0);
}

}  // namespace
}  // namespace quorvel::audio
