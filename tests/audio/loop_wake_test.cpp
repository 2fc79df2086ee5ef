#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "audio/loop_wake.hpp"
#include "fakes/await.hpp"

namespace quorvel::audio {
namespace {

using Clock = std::chrono::steady_clock;
using quorvel::testing::run_for;

// A deadline that a working wait never reaches; a broken one ends there and answers false.
Clock::time_point far() { return Clock::now() + std::chrono::seconds(10); }

// Both kinds of wake behind one blocking wait, so that every case runs on each.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual LoopWake& wake() = 0;
    virtual bool wait_until(Clock::time_point deadline) = 0;
};

class OnAThread final : public Waiter {
public:
    LoopWake& wake() override { return wake_; }
    bool wait_until(Clock::time_point deadline) override { return wake_.wait_until(deadline); }

private:
    ThreadWake wake_;
};

class OnARunTime final : public Waiter {
public:
    LoopWake& wake() override { return *wake_; }
    bool wait_until(Clock::time_point deadline) override {
        return run_for(io_, wake_->wait_until(deadline), std::chrono::seconds(20));
    }
    // Wakes from a handler that runs only once the wait has begun.
    bool wait_until_woken_during_the_wait(Clock::time_point deadline) {
        boost::asio::post(io_, [this] { wake_->wake(); });
        return wait_until(deadline);
    }

private:
    boost::asio::io_context io_;
    std::shared_ptr<TaskWake> wake_ = std::make_shared<TaskWake>(io_.get_executor());
};

template <class W>
std::unique_ptr<Waiter> make() {
    return std::make_unique<W>();
}

struct Kind {
    const char* name;
    std::unique_ptr<Waiter> (*make)();
};
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class LoopWakes : public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<Waiter> waiter = GetParam().make();
};

TEST_P(LoopWakes, AWakeBeforeTheWaitIsKeptAndSeveralCountAsOne) {
    waiter->wake().wake();
    waiter->wake().wake();
    EXPECT_TRUE(waiter->wait_until(far()));
    EXPECT_FALSE(waiter->wait_until(Clock::now())) << "the second wake was not kept apart";
}

TEST_P(LoopWakes, WithoutAWakeTheDeadlineEndsTheWait) {
    EXPECT_FALSE(waiter->wait_until(Clock::now() + std::chrono::milliseconds(20)));
    EXPECT_FALSE(waiter->wait_until(Clock::now() - std::chrono::seconds(1))) << "a deadline already past";
}

// A wait that ran to its deadline must not leave the wake deaf until the next wait starts (a
// buffered Boost channel, once its receive is cancelled, refuses sends until then).
TEST_P(LoopWakes, AWakeAfterAWaitRanToItsDeadlineIsKept) {
    EXPECT_FALSE(waiter->wait_until(Clock::now() + std::chrono::milliseconds(20)));
    waiter->wake().wake();
    EXPECT_TRUE(waiter->wait_until(far())) << "a wake after a wait that ran to its deadline was lost";
}

TEST_P(LoopWakes, AWakeFromAnotherThreadEndsTheWait) {
    for (int round = 0; round < 50; ++round) {
        std::thread other([this] { waiter->wake().wake(); });
        EXPECT_TRUE(waiter->wait_until(far())) << "round " << round;
        other.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoopWakes,
                         ::testing::Values(Kind{"Thread", make<OnAThread>}, Kind{"Task", make<OnARunTime>}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST(TaskWake, AWakeDuringTheWaitEndsIt) {
    OnARunTime waiter;
    EXPECT_TRUE(waiter.wait_until_woken_during_the_wait(far()));
    EXPECT_FALSE(waiter.wait_until(Clock::now())) << "the wake was taken by the wait it ended";
}

}  // namespace
}  // namespace quorvel::audio
