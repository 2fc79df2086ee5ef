/*
 * Checks that run_blocking carries a job to a thread pool and brings one flat Result back to the
 * coroutine that awaits it. Small coroutines each wrap one shape of job: a plain value, a Result,
 * a failure or an exception. A table pairs them with the value or error text expected, and run_for
 * drives each one on an io_context. Further tests cover jobs without a value and the threads on
 * which the job and its caller run. Each test joins its one-thread pool at the end.
 */
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fakes/await.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::runtime {
namespace {

using quorvel::testing::run_for;

// run_for needs a default-constructible result, which a Result is not.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    // The awaitable can only be moved, so it is handed on with std::move. The finished Result then
    // converts into a filled optional, whose empty state gives run_for its default value.
    co_return co_await std::move(task);
}

// Each shape of job below gives the caller a Result<int>: one level, however the job reports.
// Jobs are named locals: g++ 12 destroys lambda temporaries inside co_await twice.
asio::awaitable<Result<int>> plain_value(asio::thread_pool& pool) {
    auto job = [] { return 7; };
    co_return co_await run_blocking(pool, std::move(job));
}

asio::awaitable<Result<int>> plain_value_thrown(asio::thread_pool& pool) {
    // The int return type must be spelled out: a lambda that only throws would be deduced as void,
    // and the case would test another shape of job.
    auto job = []() -> int { throw std::runtime_error("disk on fire"); };
    co_return co_await run_blocking(pool, std::move(job));
}

asio::awaitable<Result<int>> result_value(asio::thread_pool& pool) {
    auto job = [] { return Result<int>(7); };
    co_return co_await run_blocking(pool, std::move(job));
}

asio::awaitable<Result<int>> result_failure(asio::thread_pool& pool) {
    // Wrapping the failure in Result<int> fixes the lambda's return type, so run_blocking sees a
    // job that returns a Result, not the bare failure.
    auto job = [] { return Result<int>(fail("no such display")); };
    co_return co_await run_blocking(pool, std::move(job));
}

asio::awaitable<Result<int>> result_thrown(asio::thread_pool& pool) {
    auto job = []() -> Result<int> { throw std::runtime_error("disk on fire"); };
    co_return co_await run_blocking(pool, std::move(job));
}

struct Case {
    const char* name;
    // A plain function pointer is enough because the coroutines capture nothing; the pool is
    // passed in by the test, which keeps it alive until the run is over.
    asio::awaitable<Result<int>> (*run)(asio::thread_pool& pool);
    std::optional<int> value;  // nothing: an error with `error` as its text
    std::string error;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RunBlocking : public ::testing::TestWithParam<Case> {};

TEST_P(RunBlocking, GivesTheJobsValueOrOneErrorWithItsText) {
    const Case& c = GetParam();
    asio::thread_pool pool(1);
    asio::io_context io;
    // Two layers come off here: value() unwraps the optional added by optional_of, and throws if
    // it is empty, which leaves the job's own Result.
    Result<int> out = run_for(io, optional_of(c.run(pool))).value();
    if (c.value) {
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, *c.value);
    } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
    }
    pool.join();
}

INSTANTIATE_TEST_SUITE_P(Shapes, RunBlocking,
                         ::testing::Values(Case{"PlainValue", plain_value, 7, ""},
                                           Case{"PlainValueJobThrows", plain_value_thrown, std::nullopt,
                                                "disk on fire"},
                                           Case{"ResultValue", result_value, 7, ""},
                                           Case{"ResultFailure", result_failure, std::nullopt, "no such display"},
                                           Case{"ResultJobThrows", result_thrown, std::nullopt, "disk on fire"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

asio::awaitable<Result<void>> void_job(asio::thread_pool& pool, bool fails) {
    // The flag is captured by value, so the job carries its own copy to the pool's thread.
    auto job = [fails]() -> Result<void> {
        if (fails) return fail("could not stop");
        return {};
    };
    co_return co_await run_blocking(pool, std::move(job));
}

TEST(RunBlockingVoid, AJobReturningNoValueGivesItsSuccessOrItsFailure) {
    asio::thread_pool pool(1);
    asio::io_context io;
    // Result<void> goes to run_for directly, without optional_of, since it can be
    // default-constructed.
    EXPECT_TRUE(run_for(io, void_job(pool, false)));
    auto failed = run_for(io, void_job(pool, true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "could not stop");
    pool.join();
}

struct Threads {
    std::thread::id job;
    std::thread::id resumed;
};

asio::awaitable<Threads> where_things_run(asio::thread_pool& pool) {
    auto job = [] { return std::this_thread::get_id(); };
    auto job_thread = co_await run_blocking(pool, std::move(job));
    // The second id is read after the co_await, so it names the thread on which the coroutine
    // resumed, not the one on which the job ran.
    co_return Threads{job_thread.value(), std::this_thread::get_id()};
}

TEST(RunBlockingThreads, TheJobRunsOnThePoolAndTheCallerResumesOnItsOwnExecutor) {
    asio::thread_pool pool(1);
    asio::io_context io;
    const Threads seen = run_for(io, where_things_run(pool));
    EXPECT_NE(seen.job, std::this_thread::get_id());
    // The io_context is run by the test's own thread. A coroutine resumed on the pool would report
    // the worker's id and fail here.
    EXPECT_EQ(seen.resumed, std::this_thread::get_id());
    pool.join();
}

}  // namespace
}  // namespace quorvel::runtime
