/*
 * Runs an action if a timer fires before its owner is destroyed. Owner and timer handler share one
 * state object, which is how destruction reaches a handler that is already queued.
 */
#include "net/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

namespace quorvel::net {

struct Deadline::State {
    explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool disarmed = false;
    bool expired = false;
};

Deadline::Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
                   std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor))) {
    state_->on_expiry = std::move(on_expiry);
    state_->timer.expires_after(limit);
    // The handler keeps the state alive; the owner may be gone by the time it runs.
    state_->timer.async_wait([state = state_](boost::system::error_code error) {
        if (error || state->disarmed) return;
        state->expired = true;
        state->on_expiry();
    });
}

Deadline::~Deadline() {
    // Cancelling cannot recall a handler already queued with success, so the flag stops that one.
    // Dropping the callback releases what it captured.
    state_->disarmed = true;
    state_->on_expiry = nullptr;
    state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

}  // namespace quorvel::net
