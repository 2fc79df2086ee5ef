#pragma once
// What wakes a source's loop between its looks at the session, its stream's loss and its
// recovery's due time, so that the loop sleeps until something happened or is due instead of
// polling. A wake that comes while the loop is busy is kept for its next wait, never lost;
// several wakes before a wait count as one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvel::audio {

// Each wait also ends after this long, so that a missed wake costs at most this much delay
// and can never hang a stop.
inline constexpr std::chrono::seconds kLoopWakeBound{2};

class LoopWake {
public:
    virtual ~LoopWake() = default;
    // Any thread; takes only the wake's own lock, so it may be called under another one.
    virtual void wake() = 0;
};

// For a loop on a thread of its own.
class ThreadWake final : public LoopWake {
public:
    void wake() override;
    // Returns at a wake (which it takes; true) or at `deadline` (false), whichever comes first.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
};

// For a loop that is a coroutine on a run time: the wait blocks no worker, and a wake from any
// thread ends it by cancelling the timer it sleeps on.
class TaskWake final : public LoopWake {
public:
    explicit TaskWake(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    void wake() override;
    // Completes at a wake (which it takes; true) or at `deadline` (false), whichever comes first.
    // One wait at a time.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    boost::asio::any_io_executor executor_;
    // The wake is this flag rather than a message in a channel: from the cancelling of a
    // pending receive (a wait that ran to its deadline) until the next receive, Boost 1.81's
    // buffered channels refuse every send, which would drop a wake that comes in between.
    std::mutex lock_;
    bool woken_ = false;
    boost::asio::steady_timer* sleeping_ = nullptr;  // the running wait's timer, touched under `lock_`
};

}  // namespace quorvel::audio
