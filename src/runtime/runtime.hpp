#pragma once
// The async run time: an io_context run by worker threads for the tasks, and a separate pool
// for blocking work so that a blocking call never stalls a task.

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/result.hpp"

namespace quorvel::runtime {

namespace asio = boost::asio;

class Runtime {
public:
    // One worker unless told otherwise: the tasks only wait on sockets, queues and timers, and
    // each further worker adds a wake-up per audio chunk (the reactor's thread wakes an idle
    // worker for every completion it hands over) without adding anything they need.
    explicit Runtime(unsigned workers = 1, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a detached task; nothing keeps its handle. An escaped exception is logged.
    void spawn(asio::awaitable<void> task);

    // Ends the workers after the tasks still queued have been dropped.
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
};

namespace detail {
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> call_job(F job) {
    co_return job();
}

// A job that can fail already returns a Result: its failure is the caller's error, not a value.
template <class T>
struct Flattened {
    using type = T;
};
template <class T>
struct Flattened<Result<T>> {
    using type = T;
};
template <class F>
using BlockingValue = typename Flattened<std::invoke_result_t<F>>::type;
}  // namespace detail

// Runs `job` on the blocking pool and resumes the caller on its own executor. An exception of
// the job becomes an error value, and so does the failure of a job returning a Result.
template <class F>
asio::awaitable<Result<detail::BlockingValue<F>>> run_blocking(asio::thread_pool& pool, F job) {
    using Out = Result<detail::BlockingValue<F>>;
    try {
        // A plain function coroutine rather than a lambda one: its frame owns the job.
        // The result is wrapped in optional because co_spawn needs a default-constructible one.
        auto on_pool = detail::call_job(std::move(job));
        auto value = co_await asio::co_spawn(pool.get_executor(), std::move(on_pool), asio::use_awaitable);
        co_return Out(std::move(*value));
    } catch (const std::exception& e) {
        co_return Out(Error{e.what()});
    }
}

}  // namespace quorvel::runtime
