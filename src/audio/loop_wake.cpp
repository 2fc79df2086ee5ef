#include "audio/loop_wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

void ThreadWake::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    changed_.wait_until(guard, deadline, [this] { return woken_; });
    woken_ = false;
}

TaskWake::TaskWake(asio::any_io_executor executor) : woken_(std::move(executor), 1) {}

void TaskWake::wake() {
    // A full slot already holds a wake: this one adds nothing.
    (void)woken_.try_send(boost::system::error_code{});
}

asio::awaitable<void> TaskWake::wait_until(std::chrono::steady_clock::time_point deadline) {
    if (woken_.try_receive([](boost::system::error_code) {})) co_return;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(woken_.get_executor(), deadline);
    // Whichever ends first cancels the other; their outcomes say nothing more.
    (void)co_await (woken_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace quorvel::audio
