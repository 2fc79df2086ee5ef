/*
 * Runs coroutine tasks on io_ from the worker threads, which guard_ keeps from running out of work
 * until shutdown stops io_, joins them and then ends the blocking pool.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

#include <boost/asio/detached.hpp>

#include "logging/log.hpp"

namespace quorvel::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    workers = std::max(1u, workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            logging::audio().error("task ended by an exception: {}", e.what());
        }
    });
}

void Runtime::shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    // With the list emptied, the destructor can repeat an explicit shutdown without touching
    // threads that were already joined.
    workers_.clear();
    blocking_.stop();
    blocking_.join();
}

}  // namespace quorvel::runtime
