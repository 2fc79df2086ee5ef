#pragma once
// Wakes one waiting coroutine from any thread without a lock: the signalling side makes one
// non-blocking system call, so it is safe on a real-time audio thread.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace quorvel::platform {

class Wakeup {
public:
    static Result<std::shared_ptr<Wakeup>> create();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Any thread; never blocks. Signals that arrive while nobody waits are kept for the next wait.
    void signal() noexcept;

    int native_handle() const { return fd_; }

private:
    explicit Wakeup(int fd) : fd_(fd) {}
    int fd_;
};

// The waiting side, owned by the one consumer and used on its executor.
class WakeupWaiter {
public:
    explicit WakeupWaiter(std::shared_ptr<Wakeup> wakeup);
    ~WakeupWaiter();
    WakeupWaiter(WakeupWaiter&&) noexcept;
    WakeupWaiter& operator=(WakeupWaiter&&) noexcept;

    // Completes once at least one signal has come since the previous wait.
    boost::asio::awaitable<void> wait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::platform
