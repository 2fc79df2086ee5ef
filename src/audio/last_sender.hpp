#pragma once
// The handle every sender of a one-way channel holds (the audio queue, the stop signal). Copies
// count themselves in the channel's state; the release of the last one closes the channel, so
// that its receivers learn that nothing more can come.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace quorvel::audio {

// `State` has `std::atomic<std::size_t> senders`, starting at 1 for the first handle, and
// `void last_sender_gone() noexcept`, which runs once, on the thread of the last release.
template <class State>
class LastSenderHandle {
public:
    explicit LastSenderHandle(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    LastSenderHandle(const LastSenderHandle& other) noexcept : state_(other.state_) {
        if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    LastSenderHandle(LastSenderHandle&& other) noexcept = default;
    LastSenderHandle& operator=(LastSenderHandle other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    ~LastSenderHandle() { release(); }

    // Null once moved from.
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    void release() noexcept {
        if (!state_) return;
        // The receiver reads the count without a lock: the last decrement must be seen before
        // the closing it announces.
        if (state_->senders.fetch_sub(1, std::memory_order_seq_cst) == 1) state_->last_sender_gone();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

}  // namespace quorvel::audio
