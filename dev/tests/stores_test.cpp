// What the development server keeps: bounded in count and bytes, the oldest dropped first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bounded_log.hpp"
#include "page_session.hpp"
#include "segment_store.hpp"

namespace quorvel::devserver {
namespace {

// Fills the bounded containers past their limits and checks what remains, in order, and how many
// older entries were dropped. The log is tested alone with a count limit and a byte limit; the
// segment store and the page session are then tested for the same oldest-first rule through their
// own interfaces. Sizes are passed in by the caller, so the tests choose them freely and they need
// not match the items.
TEST(BoundedLog, KeepsTheNewestWithinBothLimits) {
    struct Add {
        int item;
        std::size_t bytes;
    };
    struct Case {
        const char* name;
        std::size_t max_items;
        std::size_t max_bytes;
        std::vector<Add> adds;
        std::vector<int> kept;
        std::size_t dropped;
    };
    // Adding 90 bytes to three items of 30 gives 180, then 150, 120 and 90 as the oldest go, so
    // three are dropped. An item that could not fit even in an empty log is refused before
    // anything is removed, and it does not count as dropped.
    const Case cases[] = {
        {"under both limits", 3, 100, {{1, 10}, {2, 10}}, {1, 2}, 0},
        {"count limit drops the oldest", 3, 100, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, {3, 4, 5}, 2},
        {"byte limit drops the oldest", 10, 100, {{1, 40}, {2, 40}, {3, 40}}, {2, 3}, 1},
        {"exactly the byte limit fits", 10, 100, {{1, 50}, {2, 50}}, {1, 2}, 0},
        {"one large item drops several", 10, 100, {{1, 30}, {2, 30}, {3, 30}, {4, 90}}, {4}, 3},
        {"an item over the budget is refused", 10, 100, {{1, 10}, {2, 101}, {3, 10}}, {1, 3}, 0},
        {"zero-byte items still count", 2, 100, {{1, 0}, {2, 0}, {3, 0}}, {2, 3}, 1},
        {"no room at all", 0, 100, {{1, 1}}, {}, 0},
    };
    for (const Case& c : cases) {
        BoundedLog<int> log(c.max_items, c.max_bytes);
        std::size_t bytes = 0;
        for (const Add& add : c.adds) {
            if (log.add(add.item, add.bytes)) bytes += add.bytes;
        }
        EXPECT_EQ(log.items(), c.kept) << c.name;
        EXPECT_EQ(log.dropped(), c.dropped) << c.name;
        EXPECT_LE(log.size(), c.max_items) << c.name;
        EXPECT_LE(log.bytes(), c.max_bytes) << c.name;
    }
}

TEST(SegmentStore, OldestSegmentsOfAnyInterviewGoFirst) {
    SegmentStore store(3, 1000);
    EXPECT_EQ(store.add(7, {{"text", "a"}}, 10), 0u);
    EXPECT_EQ(store.add(8, {{"text", "b"}}, 10), 0u);
    EXPECT_EQ(store.add(7, {{"text", "c"}}, 10), 0u);
    // add returns how many segments it pushed out. The limit of 3 is shared by all interviews, so
    // the fourth segment removes "a", the oldest of all.
    EXPECT_EQ(store.add(7, {{"text", "d"}}, 10), 1u);
    EXPECT_EQ(store.of(7), (std::vector<nlohmann::json>{{{"text", "c"}}, {{"text", "d"}}}));
    EXPECT_EQ(store.of(8), (std::vector<nlohmann::json>{{{"text", "b"}}}));
    EXPECT_TRUE(store.of(9).empty());
}

TEST(PageSession, KeepsTheNewestEventsInOrder) {
    // The byte limit decides here, not the count of 100: at 10 bytes each, 50 bytes hold five
    // events, so 5 to 9 remain of the ten.
    PageSession page(std::nullopt, 100, 50);
    for (int seq = 0; seq < 10; ++seq) page.record({{"seq", seq}}, 10);
    std::vector<nlohmann::json> newest;
    for (int seq = 5; seq < 10; ++seq) newest.push_back({{"seq", seq}});
    EXPECT_EQ(page.events(), newest);
    EXPECT_EQ(page.record({{"seq", 10}}, 51), 0u) << "over the budget alone: not kept, nothing dropped";
    EXPECT_EQ(page.events(), newest);
}

}  // namespace
}  // namespace quorvel::devserver
