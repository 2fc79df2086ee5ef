// Events on their way to the page: one batch per turn of the UI loop, the next only once the page
// ran the last, a bounded queue that sheds the oldest relays and keeps a session's end.

#include "shell/event_pump.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "fakes/log_capture.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

// The UI loop and the page, by hand: posted work waits until the test runs it, and a batch
// stays with the page until the test says it ran.
class EventPumpTest : public ::testing::Test {
protected:
    std::shared_ptr<EventPump> make(std::size_t capacity) {
        return EventPump::create([this](std::function<void()> work) { posted.push_back(std::move(work)); },
                                 [this](std::vector<PageEvent> batch, std::function<void()> taken) {
                                     batches.push_back(std::move(batch));
                                     running.push_back(std::move(taken));
                                 },
                                 capacity);
    }
    // One turn of the UI loop: what was posted before it.
    void turn() {
        auto now = std::move(posted);
        posted.clear();
        for (auto& work : now) work();
    }
    void page_ran_all() {
        auto now = std::move(running);
        running.clear();
        for (auto& taken : now) taken();
    }

    std::vector<std::function<void()>> posted;
    std::vector<std::vector<PageEvent>> batches;
    std::vector<std::function<void()>> running;
};

std::vector<std::string> names(const std::vector<PageEvent>& batch) {
    std::vector<std::string> out;
    for (const auto& event : batch) out.push_back(event.name);
    return out;
}

TEST_F(EventPumpTest, EventsOfOneTurnGoInOneBatchAndTheNextWaitsForThePage) {
    auto pump = make(8);
    pump->push("transcript", json{{"text", "a"}});
    pump->push("provider-switch", json::object());
    pump->push("transcript", json{{"text", "b"}});
    EXPECT_EQ(posted.size(), 1u) << "one wake-up for the turn, not one per event";
    turn();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(names(batches[0]), (std::vector<std::string>{"transcript", "provider-switch", "transcript"}));
    EXPECT_EQ(batches[0][2].payload, json({{"text", "b"}}));

    // The page is still running the first batch: later events wait.
    pump->push("transcript", json{{"text", "c"}});
    turn();
    EXPECT_EQ(batches.size(), 1u);
    page_ran_all();
    turn();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1][0].payload, json({{"text", "c"}}));
    page_ran_all();
    turn();
    EXPECT_EQ(batches.size(), 2u) << "nothing left, nothing sent";
    EXPECT_TRUE(posted.empty());
}

TEST_F(EventPumpTest, APageThatFallsBehindLosesOnlyOldRelaysAndHearsOfTheEnd) {
    testing::LogCapture log;
    constexpr std::size_t kCapacity = 16;
    auto pump = make(kCapacity);
    pump->push("transcript", json{{"n", -1}});
    turn();  // the page is busy with this one for the whole flood
    ASSERT_EQ(batches.size(), 1u);

    constexpr int kFlood = 10'000;
    for (int n = 0; n < kFlood; ++n) {
        pump->push("transcript", json{{"n", n}});
        if (n == 100) pump->push("capture-warning", json{{"code", "MIC_FAILED"}});
        if (n == 200) pump->push("capture-error", json{{"type", "error"}});
    }
    pump->push("capture-stopped", json::object());
    EXPECT_TRUE(posted.empty()) << "no wake-ups while the page is busy";
    EXPECT_EQ(pump->dropped(), static_cast<std::size_t>(kFlood + 3 - kCapacity));

    page_ran_all();
    turn();
    ASSERT_EQ(batches.size(), 2u);
    const auto& batch = batches[1];
    ASSERT_EQ(batch.size(), kCapacity);
    // The kept events in their order, then the newest relays, then the end.
    EXPECT_EQ(batch[0].name, "capture-warning");
    EXPECT_EQ(batch[1].name, "capture-error");
    for (std::size_t i = 2; i + 1 < batch.size(); ++i) {
        EXPECT_EQ(batch[i].name, "transcript");
        EXPECT_EQ(batch[i].payload["n"], kFlood - static_cast<int>(kCapacity - 3) + static_cast<int>(i - 2));
    }
    EXPECT_EQ(batch.back().name, "capture-stopped");

    // Told once, with the count, when the page has caught up.
    page_ran_all();
    pump->push("transcript", json{{"n", kFlood}});
    turn();
    auto warning = "the page fell behind: " + std::to_string(kFlood + 3 - kCapacity) + " events for it were dropped";
    EXPECT_EQ(log.count_message(warning), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(EventPumpTest, KeptEventsAreNeverDroppedEvenWhenTheyFillTheQueue) {
    auto pump = make(2);
    pump->push("transcript", json{{"n", 0}});
    turn();
    for (int i = 0; i < 3; ++i) pump->push("capture-warning", json{{"i", i}});
    pump->push("transcript", json{{"n", 1}});  // no room, and nothing older may give way
    pump->push("capture-stopped", json::object());
    page_ran_all();
    turn();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(names(batches[1]),
              (std::vector<std::string>{"capture-warning", "capture-warning", "capture-warning", "capture-stopped"}));
    EXPECT_EQ(pump->dropped(), 1u);
}

TEST_F(EventPumpTest, EventsFromManyThreadsEachKeepTheirOrder) {
    auto pump = make(100'000);
    constexpr int kThreads = 4;
    constexpr int kEach = 2'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pump, t] {
            for (int n = 0; n < kEach; ++n) pump->push("e" + std::to_string(t), json(n));
        });
    }
    for (auto& thread : threads) thread.join();
    turn();
    page_ran_all();
    ASSERT_EQ(batches.size(), 1u);
    std::vector<int> next(kThreads, 0);
    for (const auto& event : batches[0]) {
        int t = event.name[1] - '0';
        EXPECT_EQ(event.payload.get<int>(), next[static_cast<std::size_t>(t)]++);
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST_F(EventPumpTest, WorkPostedAfterThePumpIsGoneDoesNothing) {
    auto pump = make(4);
    pump->push("transcript", json::object());
    pump.reset();
    turn();
    EXPECT_TRUE(batches.empty());
}

}  // namespace
}  // namespace quorvel::shell
