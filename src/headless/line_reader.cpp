/*
 * Cuts the bytes of a descriptor into lines. next() consumes the buffer between `begin_` and
 * `end_` and calls fill() once the two meet; fill() blocks on the input and the stop handle
 * together, so a stop also ends an idle wait.
 */
#include "headless/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::headless {

LineReader::LineReader(int fd, std::size_t max_bytes, std::shared_ptr<platform::Wakeup> stop)
    : fd_(fd), max_bytes_(max_bytes), stop_(std::move(stop)) {}

bool LineReader::fill() {
    for (;;) {
        pollfd fds[] = {{stop_->native_handle(), POLLIN, 0}, {fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Checked before the input, so a stop wins when both are ready.
        if (fds[0].revents != 0) return false;
        // Compared with zero rather than POLLIN: a hang-up must reach read() too, which then
        // reports the end of input.
        if (fds[1].revents == 0) continue;
        const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
        return true;
    }
}

bool LineReader::stopped() const {
    pollfd stop = {stop_->native_handle(), POLLIN, 0};
    return ::poll(&stop, 1, 0) > 0;
}

std::optional<InputLine> LineReader::next() {
    // Lines already read are not acted on once stopped either.
    if (stopped()) return std::nullopt;
    InputLine line;
    bool started = false;
    for (;;) {
        if (begin_ == end_ && !fill()) {
            if (!started) return std::nullopt;
            return line;  // the last line had no line feed
        }
        started = true;
        const char* from = buffer_.data() + begin_;
        const char* to = buffer_.data() + end_;
        const char* feed = std::find(from, to, '\n');
        const auto part = static_cast<std::size_t>(feed - from);
        // With a limit of 10 and 8 bytes held, a part of 2 still fits; a part of 3 marks the line
        // too long, and the rest is skipped up to its line feed.
        if (!line.too_long && line.text.size() + part > max_bytes_) {
            line.too_long = true;
            line.text.clear();
            line.text.shrink_to_fit();
        }
        if (!line.too_long) line.text.append(from, part);
        begin_ += part;
        if (feed != to) {
            // Steps over the line feed, which would otherwise come back as an empty line.
            ++begin_;
            return line;
        }
    }
}

}  // namespace quorvel::headless
