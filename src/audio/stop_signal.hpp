#pragma once
// The session's broadcast stop signal: one sender slot, one receiver per streaming task.
// A receiver yields on the stop message and on the closing of the signal (last sender gone).

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/last_sender.hpp"

namespace quorvel::audio {

inline constexpr std::size_t kStopSignalCapacity = 4;

namespace detail {
struct StopSignalState;
}

class StopReceiver;

// Copies share the signal; the signal closes when the last copy is gone.
class StopSender {
public:
    static StopSender create(boost::asio::any_io_executor executor, std::size_t capacity = kStopSignalCapacity);
    StopSender(const StopSender& other) noexcept;
    StopSender(StopSender&& other) noexcept;
    StopSender& operator=(StopSender other) noexcept;
    ~StopSender();

    // Queues a stop message for every receiver subscribed so far.
    void send();
    StopReceiver subscribe();

private:
    explicit StopSender(std::shared_ptr<detail::StopSignalState> state);
    LastSenderHandle<detail::StopSignalState> handle_;
};

class StopReceiver {
public:
    StopReceiver(StopReceiver&&) noexcept;
    StopReceiver& operator=(StopReceiver&&) noexcept;
    ~StopReceiver();

    // True when a wait would complete at once.
    bool ready() const;
    // Completes on a stop message or on the closing of the signal (true), or when the wait
    // itself is cancelled (false), so that a caller racing it against other work can tell a
    // consumed stop message from an abandoned wait.
    boost::asio::awaitable<bool> wait();

private:
    friend class StopSender;
    struct Impl;
    explicit StopReceiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::audio
