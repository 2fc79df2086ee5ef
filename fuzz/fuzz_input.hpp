#pragma once
// What every fuzz target shares: the input as text, and a way to split off a selector byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The first byte chooses a variant of the call; the rest is the input proper.
struct Selected {
    std::uint8_t selector = 0;
    std::string_view text;
};

inline Selected select(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    return {data[0], as_text(data + 1, size - 1)};
}

}  // namespace quorvel::fuzz
