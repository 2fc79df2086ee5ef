#pragma once
// Lines of input, each bounded: a line longer than the limit is discarded as it is read, so
// however long it is it never sits in memory whole, and is reported in its place.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/wakeup.hpp"

namespace quorvel::headless {

struct InputLine {
    std::string text;  // without its line feed; empty when too long
    bool too_long = false;
};

class LineReader {
public:
    // Reads `fd`; a signal on `stop` ends the input early (it stays signalled).
    LineReader(int fd, std::size_t max_bytes, std::shared_ptr<platform::Wakeup> stop);

    // The next line, or nothing at end of input, on a read error or once stopped. A last line
    // without a line feed still counts.
    std::optional<InputLine> next();

private:
    // Waits for input; false at end of input, on a read error or once stopped.
    bool fill();
    bool stopped() const;

    int fd_;
    std::size_t max_bytes_;
    std::shared_ptr<platform::Wakeup> stop_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace quorvel::headless
