#pragma once
// The completion token of our coroutines: an operation's error comes back as the first value of
// a tuple instead of as an exception, since a closed peer or a cancelled wait is an everyday
// outcome that the caller handles where it happens.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::net {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace quorvel::net
