#pragma once
// The log file target: one file, a size limit, keep none. When the next line would carry a
// non-empty file past the limit the file is deleted and started afresh; a file already at or
// past the limit at start is started afresh too. Every line is written and flushed at once.
// A line longer than the limit is cut to it, so the file never passes the limit. The file is
// the user's alone (0600) and a symbolic link in its place is replaced, never followed.
// Writers sharing the file (two instances of the app) take its lock for each line, and each
// looks at the file's size and identity under it, so together they keep the limit too.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "util/result.hpp"

namespace quorvel::logging {

inline constexpr std::size_t kLogFileLimit = 40'000;
// Ends a line cut to the limit.
inline constexpr std::string_view kCutMarker = " [cut: longer than the log file's limit]\n";

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creating it if needed) `path`; its folder must exist.
    static Result<std::shared_ptr<LogFileSink>> open(std::filesystem::path path, std::size_t limit = kLogFileLimit);
    ~LogFileSink() override;

    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    LogFileSink(std::filesystem::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}

    Result<void> open_file();
    Result<void> rotate();
    void close_file();

    std::filesystem::path path_;
    std::size_t limit_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// Creates `folder` with its missing parents (0700) and opens `folder/file_name` in it.
Result<std::shared_ptr<LogFileSink>> open_log_file(const std::filesystem::path& folder, const std::string& file_name);

}  // namespace quorvel::logging
