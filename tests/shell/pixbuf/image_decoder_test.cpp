// Image bytes from a page, as gdk-pixbuf reads them for the shell: only the common formats and
// frames, the size refused at the header, and inputs that once hung the loader refused at once.

#include "shell/pixbuf/image_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::shell::pixbuf {
namespace {

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A 1 x 1 RGBA PNG.
const char* kSmallPng =
    "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cf"
    "c0f01f00050001ff56c72f0d0000000049454e44ae426082";
// A PNG header claiming 30000 x 30000 over a few bytes.
const char* kHugePng =
    "89504e470d0a1a0a0000000d49484452000075300000753008060000006627f8ba0000000c49444154789c6360a0"
    "0c000000400001b7347cef0000000049454e44ae426082";
// 182 bytes of an arithmetic-coded JPEG found by fuzzing: libjpeg under gdk-pixbuf's loader
// never returned from it.
const char* kLoopingJpeg =
    "ffd8ffe00000ffdb004300108b0c0e0c0a100e0d7a1211101318281a181616ffd8ff251d2892333d3c3338373940485c000000000000003c4e"
    "404457453738506d51575f626768673e4d63ffdb00430111121218f1102fe5e5d09c89504e4763423842636363636310000000000000006363"
    "6363100000000000000063636363636363636363636363636a706563636363ffc90011080003000503012200021101031100000000faffda00"
    "0c0301000211031100ffd9";

// A 4 x 3 icon of one plain 32-bit bitmap.
const char* kSmallIco =
    "0000010001000403000001002000640000001600000028000000040000000600000001002000000000000000000000000000000000000000"
    "000000000000996633ff996633ff996633ff996633ff996633ff996633ff996633ff996633ff996633ff996633ff996633ff996633ff0000"
    "00000000000000000000";
// 90 bytes found by fuzzing: an icon whose entry runs past the file and holds a PNG signature
// where the bitmap header goes; gdk-pixbuf's loader reserved and cleared hundreds of megabytes.
const char* kIcoClaimingMegabytes =
    "000001000100040300000100200064000000160089504e470d0a1a0a00000600000001522000000000000000000000000000000000000000"
    "000000006632ff996633ff000000000000000000000000";

TEST(ImageDecoder, OnlyCommonImagesWithinTheSizeAreDecoded) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;  // null: decoded
    };
    const Case cases[] = {
        {"SmallPng", from_hex(kSmallPng), nullptr},
        {"HugePngHeader", from_hex(kHugePng), "the image is larger than 2048 x 2048"},
        {"Gif",
         {'G', 'I', 'F', '8', '9', 'a', 0x30, 0x75, 0x30, 0x75, 0, 0, 0},
         "unsupported image format: only PNG, JPEG and ICO images are accepted"},
        {"ArithmeticJpegThatHungTheLoader", from_hex(kLoopingJpeg),
         "unsupported image format: only baseline and progressive JPEG images are accepted"},
        {"ArithmeticJpegFrame", from_hex("ffd8ffc9001108000300050301220002110103110000"),
         "unsupported image format: only baseline and progressive JPEG images are accepted"},
        {"Empty", {}, "unsupported image format: only PNG, JPEG and ICO images are accepted"},
        {"SmallIco", from_hex(kSmallIco), nullptr},
        {"IcoCutInItsDirectory",
         {0, 0, 1, 0, 0},
         "unsupported image format: only icons of plain bitmaps up to 256 x 256 are accepted"},
        {"IcoWhoseHeaderMadeTheLoaderReserveMegabytes", from_hex(kIcoClaimingMegabytes),
         "unsupported image format: only icons of plain bitmaps up to 256 x 256 are accepted"},
    };
    for (const auto& c : cases) {
        auto image = decode_image(c.bytes);
        if (!c.error) {
            ASSERT_TRUE(image) << c.name << ": " << image.error();
            EXPECT_GT(image->width, 0) << c.name;
            EXPECT_EQ(image->rgba.size(), static_cast<std::size_t>(image->width) * image->height * 4) << c.name;
            continue;
        }
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::shell::pixbuf
