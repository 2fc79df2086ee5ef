#include "audio/loop_wake.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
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

void TaskWake::wake() {
    std::lock_guard guard(lock_);
    woken_ = true;
    if (sleeping_ != nullptr) sleeping_->cancel();
}

asio::awaitable<bool> TaskWake::wait_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(executor_, deadline);
    // The timer starts and is published under the lock, so a wake either comes before (and
    // cancels it at once) or finds it to cancel. A timer is never touched by two threads at once.
    auto sleep = [this, &timer](auto handler) {
        std::lock_guard guard(lock_);
        timer.async_wait(std::move(handler));
        sleeping_ = &timer;
        if (woken_) timer.cancel();
    };
    // The timer lives in this frame: it is unpublished however the frame ends, also when a
    // stopped run time destroys it unresumed, so that a later wake never reaches a freed timer.
    struct Unpublish {
        TaskWake& wake;
        ~Unpublish() {
            std::lock_guard guard(wake.lock_);
            wake.sleeping_ = nullptr;
        }
    } unpublish{*this};
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(sleep, token);
    std::lock_guard guard(lock_);
    // A wake that came just as the deadline passed still counts.
    co_return std::exchange(woken_, false);
}

}  // namespace quorvel::audio
