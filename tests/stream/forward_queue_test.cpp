// The queue of transcripts waiting for the backend: in order, bounded, drops counted.

#include <gtest/gtest.h>

#include "stream/forward_queue.hpp"

namespace quorvel::stream {
namespace {

std::vector<int> drain(ForwardQueue& queue) {
    std::vector<int> out;
    while (auto payload = queue.pop()) out.push_back(payload->get<int>());
    return out;
}

TEST(ForwardQueue, KeepsOrderAndDropsTheOldestWhenFull) {
    ForwardQueue queue(3);
    for (int i = 1; i <= 5; ++i) queue.push(i);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.take_dropped(), 2u);
    EXPECT_EQ(queue.take_dropped(), 0u) << "each drop is told once";
    EXPECT_EQ(drain(queue), (std::vector<int>{3, 4, 5}));

    queue.push(6);  // room again: nothing dropped
    EXPECT_EQ(queue.take_dropped(), 0u);
    EXPECT_EQ(drain(queue), (std::vector<int>{6}));
    EXPECT_FALSE(queue.pop());
}

TEST(ForwardQueue, ACapacityOfZeroStillHoldsTheNewest) {
    ForwardQueue queue(0);
    queue.push(1);
    queue.push(2);
    EXPECT_EQ(queue.take_dropped(), 1u);
    EXPECT_EQ(drain(queue), (std::vector<int>{2}));
}

}  // namespace
}  // namespace quorvel::stream
