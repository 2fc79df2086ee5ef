#pragma once
// A time limit over a group of operations that have no limit of their own: when it passes, a
// given action (closing the socket, cancelling the resolver) makes them fail at once.
// Armed on construction, disarmed on destruction; used on one strand.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::net {

class Deadline {
public:
    Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
             std::function<void()> on_expiry);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool expired() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::net
