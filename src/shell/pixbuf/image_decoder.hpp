#pragma once
// Images from bytes a page hands over or names, read by gdk-pixbuf in this process: only the
// formats icons and pictures come in (PNG, JPEG, ICO), a bound on the bytes read, and the size
// the header claims checked before any pixels are made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shell/shell_host.hpp"
#include "util/result.hpp"

namespace quorvel::shell::pixbuf {

inline constexpr std::size_t kMaxImageFileBytes = 16 * 1024 * 1024;
inline constexpr int kMaxImageSide = 2048;

Result<Image> decode_image(const std::vector<std::uint8_t>& bytes);
// A regular file's bytes (platform/regular_file.hpp), decoded as above.
Result<Image> read_image(const std::string& path);

}  // namespace quorvel::shell::pixbuf
