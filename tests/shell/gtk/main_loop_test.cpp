#include "shell/gtk/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace quorvel::shell::gtk {
namespace {

// Runs the default main loop until posted work sets `done`, for at most 10 s.
bool run_until(const bool& done) {
    const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    // Only wakes the loop to look at the deadline; posted work wakes it at once.
    guint tick = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done && g_get_monotonic_time() < until) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done;
}

TEST(PostToMain, WorkFromManyThreadsKeepsEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kItems = 500;
    std::map<int, std::vector<int>> seen;  // touched only on this (the main) thread
    int remaining = kThreads * kItems;
    bool done = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                post_to_main([&, t, i] {
                    seen[t].push_back(i);
                    if (--remaining == 0) done = true;
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(run_until(done));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kItems));
        for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen[t][static_cast<std::size_t>(i)], i);
    }
}

TEST(PostToMain, WorkPostedOnTheMainThreadWaitsItsTurn) {
    std::vector<int> order;
    bool done = false;
    post_to_main([&] { order.push_back(1); });
    post_to_main([&] {
        post_to_main([&] {
            order.push_back(3);
            done = true;
        });
        order.push_back(2);  // the inner work has not run in place
    });
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(run_until(done));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quorvel::shell::gtk
