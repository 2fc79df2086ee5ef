// Decoding away from the window's thread: a result comes back as the decoder gave it, a decoder
// that does not finish is refused at its deadline without holding the caller, and while too many
// are overdue no new one starts, until they end.

#include "shell/pixbuf/decode_off_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fakes/eventually.hpp"

namespace quorvel::shell::pixbuf {
namespace {

using namespace std::chrono_literals;

TEST(DecodeOffThread, AnswersTheDecodersResultOrItsFailure) {
    auto image = decode_off_thread([] { return Result<Image>(Image{1, 1, {1, 2, 3, 4}}); });
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    auto refused = decode_off_thread([]() -> Result<Image> { return fail("not an image"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not an image");

    auto thrown = decode_off_thread([]() -> Result<Image> { throw std::runtime_error("out of luck"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "cannot read the image: out of luck");
}

TEST(DecodeOffThread, AHungDecoderIsRefusedAtItsDeadlineAndBoundsTheOthers) {
    // Decoders that never return until the test lets them go, like a loader looping on crafted
    // bytes.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto hung = [released]() -> Result<Image> {
        released.wait();
        return Image{1, 1, {0, 0, 0, 0}};
    };

    for (int i = 0; i < kMaxOverdueDecoders; ++i) {
        auto image = decode_off_thread(hung, 20ms);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error(), "cannot read the image: decoding it took longer than 20 ms");
    }
    EXPECT_EQ(overdue_decoders(), kMaxOverdueDecoders);
    // No thread is started now: even a decoder that would answer at once is refused.
    auto busy = decode_off_thread([] { return Result<Image>(Image{1, 1, {0, 0, 0, 0}}); });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "cannot read the image: earlier images are still being decoded, try again later");

    release.set_value();
    ASSERT_TRUE(testing::eventually([] { return overdue_decoders() == 0; }));
    EXPECT_TRUE(decode_off_thread([] { return Result<Image>(Image{1, 1, {0, 0, 0, 0}}); }));
}

}  // namespace
}  // namespace quorvel::shell::pixbuf
