#include "audio/loop_wake.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::audio {

namespace asio = boost::asio;

void ThreadWake::wake() {
    {
        std::lock_guard guard(lock_);
        woken_ = true;
    }
    changed_.notify_one();
}

bool ThreadWake::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    const bool woken = changed_.wait_until(guard, deadline, [this] { return woken_; });
    woken_ = false;
    return woken;
}

TaskWake::TaskWake(asio::any_io_executor executor) : woken_(std::move(executor), 1) {}

void TaskWake::wake() {
    // A full slot already holds a wake: this one adds nothing.
    (void)woken_.try_send(boost::system::error_code{});
}

asio::awaitable<bool> TaskWake::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (woken_.try_receive([](boost::system::error_code) {})) co_return true;
    asio::steady_timer timer(woken_.get_executor(), deadline);
    // Whichever ends first cancels the other. A wake taken just as the timer expired still
    // counts, so the outcome of the receive decides.
    [[maybe_unused]] auto [order, received, expired] =
        co_await asio::experimental::make_parallel_group(woken_.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return !received;
}

}  // namespace quorvel::audio
