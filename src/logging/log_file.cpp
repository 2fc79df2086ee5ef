#include "logging/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "logging/log.hpp"

namespace quorvel::logging {

Result<std::shared_ptr<LogFileSink>> LogFileSink::open(std::filesystem::path path, std::size_t limit) {
    std::shared_ptr<LogFileSink> sink(new LogFileSink(std::move(path), limit));
    sink->set_formatter(make_line_formatter());
    if (auto opened = sink->open_file(); !opened) return Error{opened.error()};
    if (sink->size_ >= sink->limit_) {
        if (auto rotated = sink->rotate(); !rotated) return Error{rotated.error()};
    }
    return sink;
}

LogFileSink::~LogFileSink() { close_file(); }

Result<void> LogFileSink::open_file() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot open the log file " + path_.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail("cannot read the size of the log file " + path_.string() + ": " + std::strerror(err));
    }
    fd_ = fd;
    size_ = static_cast<std::size_t>(st.st_size);
    return {};
}

void LogFileSink::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

Result<void> LogFileSink::rotate() {
    close_file();
    std::error_code ignored;  // a file someone else removed is as good as deleted
    std::filesystem::remove(path_, ignored);
    return open_file();
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (line.size() == 0) return;

    auto report = [&](const std::string& why) {
        // The record is lost; the next one starts from a reopened file.
        close_file();
        std::fprintf(stderr, "log file: a record was not written: %s\n", why.c_str());
        std::fflush(stderr);
    };
    if (fd_ < 0) {
        if (auto opened = open_file(); !opened) return report(opened.error());
    }
    if (size_ > 0 && size_ + line.size() > limit_) {
        if (auto rotated = rotate(); !rotated) return report(rotated.error());
    }
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return report(path_.string() + ": " + std::strerror(errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    size_ += line.size();
}

Result<std::shared_ptr<LogFileSink>> open_log_file(const std::filesystem::path& folder,
                                                   const std::string& file_name) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return fail("cannot create the log folder " + folder.string() + ": " + error.message());
    return LogFileSink::open(folder / file_name);
}

}  // namespace quorvel::logging
