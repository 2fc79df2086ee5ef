/*
 * Checks that a stop reaches each subscribed receiver, whether it was sent or follows from the
 * last sender going away. Each test reads the signal both ways, through ready() without running
 * the io_context and through wait() inside a coroutine.
 */
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "audio/stop_signal.hpp"
#include "fakes/await.hpp"

namespace quorvel::audio {
namespace {

namespace asio = boost::asio;
using testing::run_for;

// wait() yields nothing, while run_for needs a value to store, so this wraps it in a coroutine
// that returns one.
asio::awaitable<bool> wait_then_true(StopReceiver& rx) {
    co_await rx.wait();
    co_return true;
}

TEST(StopSignal, EveryReceiverSeesTheStop) {
    asio::io_context io;
    auto tx = StopSender::create(io.get_executor());
    auto first = tx.subscribe();
    auto second = tx.subscribe();
    EXPECT_FALSE(first.ready());
    tx.send();
    EXPECT_TRUE(first.ready());
    EXPECT_TRUE(second.ready());
    EXPECT_TRUE(run_for(io, wait_then_true(first)));
    EXPECT_TRUE(run_for(io, wait_then_true(second)));
}

TEST(StopSignal, ClosingByTheLastSenderCountsAsStop) {
    asio::io_context io;
    auto tx = StopSender::create(io.get_executor());
    auto rx = tx.subscribe();
    {
        StopSender copy = tx;
        StopSender moved = std::move(tx);
    }
    // Both the copy and the moved-to sender died with the block, and the moved-from tx no longer
    // counts as one.
    EXPECT_TRUE(rx.ready());
    EXPECT_TRUE(run_for(io, wait_then_true(rx)));
}

TEST(StopSignal, QueuedStopIsSeenBeforeTheClosing) {
    asio::io_context io;
    auto rx = [&] {
        auto tx = StopSender::create(io.get_executor());
        auto r = tx.subscribe();
        tx.send();
        return r;
    }();
    EXPECT_TRUE(run_for(io, wait_then_true(rx)));
    EXPECT_TRUE(rx.ready());  // the closing is still to be seen
}

}  // namespace
}  // namespace quorvel::audio
