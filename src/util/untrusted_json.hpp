#pragma once
// The one reader for JSON that comes from outside the process (a page, a proxy, a line of input,
// a request body). Its size is checked before a byte is parsed and its nesting while it is
// parsed, so that nothing done with the value afterwards (copy, compare, dump: all recursive)
// can run out of stack, and a huge text costs nothing.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel::json {

struct Limits {
    std::size_t max_bytes;
    // Arrays and objects inside one another; a scalar or an empty top-level array is depth 0/1.
    int max_depth = 64;
};

// Why a text above `max_bytes` is refused; for readers that cut such a text off before parsing.
std::string too_long_text(std::size_t max_bytes);

// The value, or a text saying why it was refused: too long, too deep, or not JSON.
Result<nlohmann::json> parse_untrusted(std::string_view text, const Limits& limits);

}  // namespace quorvel::json
