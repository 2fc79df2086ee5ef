// Bytes a page hands over as an image, read as the shell reads them: the format told by its
// signature, the size checked at the header, the pixels turned into RGBA.

#include <cstdint>
#include <vector>

#include "shell/pixbuf/image_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    auto image = quorvel::shell::pixbuf::decode_image(bytes);
    if (image && image->rgba.size() != static_cast<std::size_t>(image->width) * image->height * 4) __builtin_trap();
    return 0;
}
