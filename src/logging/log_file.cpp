#include "logging/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "logging/log.hpp"

namespace quorvel::logging {
namespace {

// A record longer than the whole file would otherwise fill a file of its own past the limit.
// The cut falls between UTF-8 characters, so the line stays valid text.
void cut_to_limit(spdlog::memory_buf_t& line, std::size_t limit) {
    if (line.size() <= limit) return;
    std::size_t keep = limit > kCutMarker.size() ? limit - kCutMarker.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xc0) == 0x80) --keep;
    line.resize(keep);
    line.append(kCutMarker.data(), kCutMarker.data() + kCutMarker.size());
}

// Creates every missing folder of `folder` readable by the user alone; folders that exist
// are left as they are.
Result<void> create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // The umask may have taken bits the user needs.
            if (::chmod(prefix.c_str(), 0700) != 0) {
                return fail("cannot create the log folder " + folder.string() + ": " + std::strerror(errno));
            }
        } else if (errno != EEXIST) {
            return fail("cannot create the log folder " + folder.string() + ": " + std::strerror(errno));
        }
    }
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return fail("cannot create the log folder " + folder.string() + ": " +
                    (error ? error.message() : std::string("a file is in its place")));
    }
    return {};
}

}  // namespace

Result<std::shared_ptr<LogFileSink>> LogFileSink::open(std::filesystem::path path, std::size_t limit) {
    std::shared_ptr<LogFileSink> sink(new LogFileSink(std::move(path), limit));
    sink->set_formatter(make_line_formatter());
    if (auto opened = sink->open_file(); !opened) return opened.failure();
    if (sink->size_ >= sink->limit_) {
        if (auto rotated = sink->rotate(); !rotated) return rotated.failure();
    }
    return sink;
}

LogFileSink::~LogFileSink() { close_file(); }

Result<void> LogFileSink::open_file() {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(path_.c_str(), kFlags, 0600);
    struct stat st {};
    if (fd < 0 && errno == ELOOP && ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A symbolic link in the file's place would send the log wherever it points: the link
        // goes and the file is created in its place, unless another one appears meanwhile.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            return fail("cannot remove the symbolic link at " + path_.string() + ": " + std::strerror(errno));
        }
        fd = ::open(path_.c_str(), kFlags | O_EXCL, 0600);
    }
    if (fd < 0) return fail("cannot open the log file " + path_.string() + ": " + std::strerror(errno));
    auto give_up = [&](const std::string& what) -> Result<void> {
        const int err = errno;
        ::close(fd);
        return fail(what + path_.string() + ": " + std::strerror(err));
    };
    if (::fstat(fd, &st) != 0) return give_up("cannot read the size of the log file ");
    // A file left by an earlier version, or created under an unusual umask, is made private too.
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        return give_up("cannot make the log file private ");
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
    // Under the lock, and only the file held open: another writer may have started the next
    // one already, which stays.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && static_cast<std::size_t>(held.st_size) >= limit_) {
        ::unlink(path_.c_str());  // a file someone else removed is as good as deleted
    }
    close_file();
    return open_file();
}

// Another writer (a second instance of the app, another sink) may share the file: each write
// holds the file's lock, and looks first whether the name still leads to the file held open and
// how large that file is now, so no writer passes the limit or writes into a file rotated away.
void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (line.size() == 0) return;
    cut_to_limit(line, limit_);

    auto report = [&](const std::string& why) {
        // The record is lost; the next one starts from a reopened file.
        close_file();
        std::fprintf(stderr, "log file: a record was not written: %s\n", why.c_str());
        std::fflush(stderr);
    };
    // Each round either writes, or finds the file replaced or full and starts on the new one.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        if (fd_ < 0) {
            if (auto opened = open_file(); !opened) return report(opened.error());
        }
        if (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            return report(path_.string() + ": " + std::strerror(errno));
        }
        struct stat held {};
        struct stat named {};
        bool current = ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                       held.st_ino == named.st_ino;
        if (!current) {
            close_file();  // drops the lock with the descriptor
            continue;
        }
        size_ = static_cast<std::size_t>(held.st_size);
        if (size_ > 0 && size_ + line.size() > limit_) {
            // Under the lock the file is still this one: it goes, and the next round (of this
            // writer or another) creates the next.
            if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
                return report("cannot remove " + path_.string() + ": " + std::strerror(errno));
            }
            close_file();
            continue;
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
        ::flock(fd_, LOCK_UN);
        return;
    }
    report(path_.string() + ": the file kept changing under other writers");
}

Result<std::shared_ptr<LogFileSink>> open_log_file(const std::filesystem::path& folder, const std::string& file_name) {
    if (auto created = create_private_folders(folder); !created) return created.failure();
    return LogFileSink::open(folder / file_name);
}

}  // namespace quorvel::logging
