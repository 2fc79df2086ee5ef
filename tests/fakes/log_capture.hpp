/*
 * Lets a test read what the program logged. Building a LogCapture installs a LineSink with the
 * program's line formatter, and destroying it sets an empty sink list. Records are stored as
 * formatted text, and the query methods search a copy of it.
 */
#pragma once
// Collects every log record as its formatted line while in scope.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "logging/log.hpp"

namespace quorvel::testing {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        // spdlog's base_sink holds this mutex while it calls sink_it_, so the copy never catches a
        // line half added.
        std::lock_guard guard(this->mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buffer;
        this->formatter_->format(msg, buffer);
        lines_.emplace_back(buffer.data(), buffer.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<LineSink>()) {
        sink_->set_formatter(logging::make_line_formatter());
        logging::set_sinks({sink_});
    }
    ~LogCapture() { logging::set_sinks({}); }

    std::vector<std::string> lines() { return sink_->lines(); }
    // Lines whose message part (after "] ") equals `message`.
    std::size_t count_message(const std::string& message) {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            // The first "] " ends the prefix, so "[x] a] b" plus a line feed counts for the
            // message "a] b".
            auto at = line.find("] ");
            return at != std::string::npos && line.substr(at + 2) == message + "\n";
        }));
    }
    bool contains(const std::string& text) {
        auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

private:
    std::shared_ptr<LineSink> sink_;
};

}  // namespace quorvel::testing
