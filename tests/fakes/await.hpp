/*
 * Lets a plain test function call a coroutine and get its value back, or its exception rethrown,
 * by running the caller's io_context on the current thread.
 */
#pragma once
// Runs a coroutine to completion on a private io_context, with a deadline.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::testing {

template <class T>
T run_for(boost::asio::io_context& io, boost::asio::awaitable<T> task,
          std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
    });
    // An io_context that has run out of work stays stopped; without the restart, a second call on
    // the same one would return at once with nothing run.
    io.restart();
    io.run_for(deadline);
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("coroutine did not finish before its deadline");
    return std::move(*result);
}

}  // namespace quorvel::testing
