#pragma once
// What the send loop and the receive task of one connection to the proxy share. Used on the
// task's strand only.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "stream/message_reader.hpp"

namespace quorvel::stream {

struct ConnectionState {
    explicit ConnectionState(boost::asio::any_io_executor executor)
        : lost_wake(std::move(executor), boost::asio::steady_timer::time_point::max()) {}

    ReadCancel receive;
    // Cancelled when the receiving ends on its own, to wake the send loop.
    boost::asio::steady_timer lost_wake;
    bool lost = false;
    // The proxy ended the connection with a refusal: the task ends with this error.
    std::optional<std::string> refusal;
};

}  // namespace quorvel::stream
