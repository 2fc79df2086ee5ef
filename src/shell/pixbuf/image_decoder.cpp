#include "shell/pixbuf/image_decoder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>
#include <string_view>

#include "platform/regular_file.hpp"

namespace quorvel::shell::pixbuf {
namespace {

// The gdk-pixbuf loader for the formats icons and pictures come in, told by their signature;
// every other loader stays out of reach of page bytes.
const char* image_type_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr std::array<std::pair<std::string_view, const char*>, 3> kSignatures = {{
        {"\x89PNG\r\n\x1a\n", "png"},
        {"\xff\xd8\xff", "jpeg"},
        {std::string_view("\0\0\1\0", 4), "ico"},
    }};
    for (const auto& [signature, type] : kSignatures) {
        if (bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0) {
            return type;
        }
    }
    return nullptr;
}

// Only the JPEG frames pictures are saved in: baseline, extended and progressive Huffman. The
// rare arithmetic-coded and lossless kinds are left out; crafted ones of a few hundred bytes
// keep libjpeg, under gdk-pixbuf's loader, in an endless loop.
bool common_jpeg_frame(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 2;  // past the start-of-image marker
    while (at + 4 <= bytes.size()) {
        if (bytes[at] != 0xff) return false;
        std::uint8_t marker = bytes[at + 1];
        if (marker == 0xff) {  // fill
            ++at;
            continue;
        }
        if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) return true;
        bool other_frame = marker >= 0xc3 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (other_frame || marker == 0xda || marker == 0xd9) return false;
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
            at += 2;
            continue;
        }
        at += 2 + ((static_cast<std::size_t>(bytes[at + 2]) << 8) | bytes[at + 3]);
    }
    return false;
}

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Icons as icon files hold them: a directory whose every entry lies within the file and starts
// with a plain bitmap header of icon size. gdk-pixbuf's loader trusts these fields to size its
// buffers: a crafted 90-byte file made it reserve and clear hundreds of megabytes.
bool plain_icon(const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kDirectory = 6;
    constexpr std::size_t kEntry = 16;
    constexpr std::size_t kBitmapHeader = 40;
    if (bytes.size() < kDirectory) return false;
    const std::size_t count = le16(bytes, 4);
    if (count == 0 || count > 64 || kDirectory + count * kEntry > bytes.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = kDirectory + i * kEntry;
        const std::size_t size = le32(bytes, entry + 8);
        const std::size_t offset = le32(bytes, entry + 12);
        if (size < kBitmapHeader || offset > bytes.size() || size > bytes.size() - offset) return false;
        const auto width = static_cast<std::int32_t>(le32(bytes, offset + 4));
        const auto height = static_cast<std::int32_t>(le32(bytes, offset + 8));  // the image and its mask
        const std::uint16_t bits = le16(bytes, offset + 14);
        const std::uint32_t colours = le32(bytes, offset + 32);
        if (le32(bytes, offset) != kBitmapHeader || width < 1 || width > 256 || height < 2 || height > 512)
            return false;
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
        if (colours > 256) return false;
    }
    return true;
}

Image image_of(GdkPixbuf* pixbuf) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    Image image{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int row = 0; row < image.height; ++row) {
        const guint8* start = pixels + static_cast<std::size_t>(row) * stride;
        image.rgba.insert(image.rgba.end(), start, start + static_cast<std::size_t>(image.width) * 4);
    }
    g_object_unref(rgba);
    return image;
}

}  // namespace

Result<Image> decode_image(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > kMaxImageFileBytes)
        return fail("the image is larger than " + std::to_string(kMaxImageFileBytes) + " bytes");
    auto type = image_type_of(bytes);
    if (!type) return fail("unsupported image format: only PNG, JPEG and ICO images are accepted");
    if (std::string_view(type) == "jpeg" && !common_jpeg_frame(bytes)) {
        return fail("unsupported image format: only baseline and progressive JPEG images are accepted");
    }
    if (std::string_view(type) == "ico" && !plain_icon(bytes)) {
        return fail("unsupported image format: only icons of plain bitmaps up to 256 x 256 are accepted");
    }
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) {
        std::string why = error ? error->message : "no loader";
        if (error) g_error_free(error);
        return fail("cannot read the image: " + why);
    }
    bool too_large = false;
    // The loaders report the size from the header before they allocate any pixels; 0 x 0 makes
    // them stop there.
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader* self, int width, int height, gpointer data) {
                         if (width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide) return;
                         *static_cast<bool*>(data) = true;
                         gdk_pixbuf_loader_set_size(self, 0, 0);
                     }),
                     &too_large);
    bool read =
        gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) && gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = read && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf) {
        std::string why = error ? error->message : "not an image";
        if (error) g_error_free(error);
        if (!read) gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        if (too_large) {
            return fail("the image is larger than " + std::to_string(kMaxImageSide) + " x " +
                        std::to_string(kMaxImageSide));
        }
        return fail("cannot read the image: " + why);
    }
    Image image = image_of(pixbuf);
    g_object_unref(loader);
    return image;
}

Result<Image> read_image(const std::string& path) {
    auto bytes = platform::read_regular_file(path, kMaxImageFileBytes);
    if (!bytes) return bytes.failure();
    return decode_image(bytes.value());
}

}  // namespace quorvel::shell::pixbuf
