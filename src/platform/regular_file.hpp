#pragma once
// Reading a whole file named by someone else: only a regular file, up to a bound, and never
// waiting on what is behind the name (a FIFO, a device) or reading a kernel file without end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

// The bytes of the regular file at `path`, or why they are refused: not a regular file, empty
// (as the kernel's own files report themselves), longer than `max_bytes`, or unreadable.
Result<std::vector<std::uint8_t>> read_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace quorvel::platform
