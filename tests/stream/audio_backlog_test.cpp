// The audio kept while a speaker is disconnected: in order, bounded in bytes, drops counted.

#include <gtest/gtest.h>

#include "stream/audio_backlog.hpp"

namespace quorvel::stream {
namespace {

// Every byte of a chunk is its tag, so any one of them tells which chunk it was.
audio::AudioChunk chunk(std::uint8_t tag, std::size_t size = 100) { return audio::AudioChunk(size, tag); }

// Empties the backlog and gives the tags in the order the chunks came out. Chunks must not be
// empty, since the first byte is read.
std::vector<std::uint8_t> drain(AudioBacklog& backlog) {
    std::vector<std::uint8_t> tags;
    while (auto c = backlog.pop_front()) tags.push_back(c->front());
    return tags;
}

TEST(AudioBacklog, KeepsOrderAndDropsTheOldestPastTheBound) {
    AudioBacklog backlog(300);
    // 500 bytes go into 300: chunks 1 and 2 are dropped to make room, which gives the 200 counted
    // below.
    for (std::uint8_t i = 1; i <= 5; ++i) backlog.push_back(chunk(i));
    EXPECT_EQ(backlog.bytes(), 300u);
    EXPECT_EQ(backlog.take_dropped_bytes(), 200u);
    EXPECT_EQ(backlog.take_dropped_bytes(), 0u) << "each drop is told once";
    EXPECT_EQ(drain(backlog), (std::vector<std::uint8_t>{3, 4, 5}));
    EXPECT_TRUE(backlog.empty());
    EXPECT_EQ(backlog.bytes(), 0u);
}

TEST(AudioBacklog, AChunkPutBackGoesFirstAndIsNotDroppedForIt) {
    AudioBacklog backlog(200);
    backlog.push_back(chunk(2));
    backlog.push_back(chunk(3));
    // The backlog is already full at 200 bytes; putting this one back takes it to 300, over the
    // bound, and still nothing is dropped.
    backlog.push_front(chunk(1));  // its write failed: it was taken first, it goes first
    EXPECT_EQ(backlog.take_dropped_bytes(), 0u);
    EXPECT_EQ(drain(backlog), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(AudioBacklog, AChunkLargerThanTheBoundIsDroppedWhole) {
    AudioBacklog backlog(150);
    backlog.push_back(chunk(1));
    backlog.push_back(chunk(2, 400));
    EXPECT_TRUE(backlog.empty());
    // The 400 bytes that can never fit, and the 100 of chunk 1, which was dropped as well.
    EXPECT_EQ(backlog.take_dropped_bytes(), 500u);
}

}  // namespace
}  // namespace quorvel::stream
