/*
 * Checks the log file from the text of one line up to many threads writing at once. The formatter
 * is tested alone with a fixed time, while the sink is tested on real files in temporary folders,
 * usually behind an spdlog logger. Size is governed at two moments: opening replaces a file that
 * has already reached the limit, and writing starts afresh when the next line would go past it.
 * The last tests cover a folder that cannot be created and a device that refuses every write.
 */
#include "logging/log_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "logging/log.hpp"

namespace quorvel::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class TempDir {
public:
    TempDir() {
        // Has to be a writable string of its own, because mkdtemp puts the chosen name over the
        // X's in place.
        std::string pattern = (fs::temp_directory_path() / "log_file_test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Builds the record by hand so that the time is the caller's and not the clock's, which lets the
// tests compare whole lines. The result includes the line's final newline.
std::string format(spdlog::level::level_enum level, std::string_view target, std::string_view text,
                   system_clock::time_point when) {
    spdlog::details::log_msg msg(when, spdlog::source_loc{}, target, level, text);
    spdlog::memory_buf_t out;
    make_line_formatter()->format(msg, out);
    return {out.data(), out.size()};
}

// 2025-03-07 14:03:07 UTC
const system_clock::time_point kWhen = sys_days{year{2025} / 3 / 7} + 14h + 3min + 7s;

TEST(LogLineFormat, EveryLevelByteForByte) {
    struct Case {
        spdlog::level::level_enum level;
        const char* name;
    };
    for (auto [level, name] : {Case{spdlog::level::trace, "TRACE"}, Case{spdlog::level::debug, "DEBUG"},
                               Case{spdlog::level::info, "INFO"}, Case{spdlog::level::warn, "WARN"},
                               Case{spdlog::level::err, "ERROR"}}) {
        // The bracketed \"[permissions]\" belongs to the message and must pass through untouched
        // after the target and level.
        EXPECT_EQ(format(level, kPermissionsTarget, "[permissions] Microphone accessible", kWhen),
                  std::string("[2025-03-07][14:03:07][app_lib::permissions::macos][") + name +
                      "] [permissions] Microphone accessible\n");
    }
}

TEST(LogLineFormat, UtcWhateverTheLocalTimeZone) {
    const char* before = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    std::string saved = before ? before : "";
    // In these zones kWhen would read 09:03, 19:33 and 03:48 on the next day, so a formatter using
    // local time fails in hour, minute or date.
    for (const char* zone : {"America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
        setenv("TZ", zone, 1);
        // Makes the C library take up the changed TZ; without it local time conversion could go on
        // using the earlier zone.
        tzset();
        EXPECT_EQ(format(spdlog::level::info, kAudioTarget, "m", kWhen), "[2025-03-07][14:03:07][app_lib::audio][INFO] m\n")
            << zone;
    }
    // An unset TZ is not the same as an empty one, so it is removed again and not set to \"\".
    // Later tests share this process environment.
    if (before) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(LogFileStart, FreshFolderAndFileAreCreated) {
    TempDir dir;
    auto folder = dir.path() / "state" / "dev.brannoc.quorvel";
    auto sink = open_log_file(folder, "Quorvel.log");
    ASSERT_TRUE(sink) << sink.error();
    EXPECT_TRUE(fs::is_regular_file(folder / "Quorvel.log"));
    // Opening alone creates both folder levels and an empty file, before any record is written.
    EXPECT_EQ(fs::file_size(folder / "Quorvel.log"), 0u);
}

TEST(LogFileStart, FileAtTheLimitIsReplacedBelowItIsKept) {
    struct Case {
        std::size_t existing;
        std::size_t kept;
    };
    // The limit itself counts as full here: 40,000 bytes are replaced on opening, 39,999 are kept
    // whole.
    for (auto [existing, kept] : {Case{40'000, 0}, Case{40'001, 0}, Case{39'999, 39'999}}) {
        TempDir dir;
        auto path = dir.path() / "Quorvel.log";
        write_file(path, existing);
        auto sink = LogFileSink::open(path);
        ASSERT_TRUE(sink) << sink.error();
        EXPECT_EQ(fs::file_size(path), kept) << existing;
    }
}

class LogFileWrite : public ::testing::Test {
protected:
    // Logs one record and reads the file straight back without a flush, so the record must have
    // reached the file by the time info returns.
    std::string log_line(std::shared_ptr<LogFileSink> sink, const std::string& text) {
        spdlog::logger logger("app_lib::audio", sink);
        logger.set_level(spdlog::level::trace);
        logger.info(text);
        return read_file(path_);
    }
    TempDir dir_;
    // Uses dir_ in its initializer, so it must stay declared after it.
    fs::path path_ = dir_.path() / "Quorvel.log";
};

TEST_F(LogFileWrite, RotatesOnlyWhenTheLineWouldPassTheLimit) {
    const std::string text = "a twenty byte line..";
    // Line length does not depend on the time, so kWhen serves to measure it: 45 bytes of prefix,
    // 20 of text and the newline make 66.
    const std::size_t line = format(spdlog::level::info, kAudioTarget, text, kWhen).size();
    struct Case {
        std::size_t existing;
        bool rotated;
    };
    // With a 66-byte line, 39,934 existing bytes end at exactly 40,000 and stay, while 39,935
    // would end at 40,001 and are replaced. Writing may therefore fill the file to the limit,
    // though the next opening would then replace it.
    for (auto [existing, rotated] : {Case{40'000 - line, false}, Case{40'000 - line + 1, true},
                                     Case{39'990, true}, Case{0, false}}) {
        write_file(path_, existing);
        auto sink = LogFileSink::open(path_);
        ASSERT_TRUE(sink) << sink.error();
        auto content = log_line(sink.value(), text);
        std::string suffix = text + "\n";
        ASSERT_TRUE(content.ends_with(suffix)) << existing;
        EXPECT_EQ(content.size(), rotated ? line : existing + line) << existing;
        fs::remove(path_);
    }
}

TEST_F(LogFileWrite, LineLongerThanTheLimitGetsAFileOfItsOwn) {
    auto sink = LogFileSink::open(path_, 100);
    ASSERT_TRUE(sink) << sink.error();
    log_line(sink.value(), "short");
    std::string long_text(300, 'y');
    // The 51 bytes of \"short\" and the 346 of this line exceed 100, so the file starts afresh.
    // The long line is still written whole, and the record after it replaces it in turn.
    auto content = log_line(sink.value(), long_text);
    EXPECT_EQ(content.find("short"), std::string::npos);
    EXPECT_TRUE(content.ends_with(long_text + "\n"));
    EXPECT_GT(content.size(), 100u);
    log_line(sink.value(), "next");
    EXPECT_TRUE(read_file(path_).ends_with("] next\n"));
    EXPECT_EQ(read_file(path_).find(long_text), std::string::npos);
}

TEST_F(LogFileWrite, ManyThreadsNeverTearALineOrPassTheLimitByMoreThanOne) {
    auto sink = LogFileSink::open(path_);
    ASSERT_TRUE(sink) << sink.error();
    spdlog::logger logger("app_lib::audio", sink.value());
    logger.set_level(spdlog::level::trace);
    constexpr int kThreads = 8;
    constexpr int kRecords = 1500;
    std::atomic<std::uintmax_t> largest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                logger.debug("thread {} record {} {}", t, i, std::string(static_cast<std::size_t>(i % 50), '.'));
                if (i % 100 == 0) {
                    std::error_code ignored;
                    auto size = fs::file_size(path_, ignored);
                    auto seen = largest.load();
                    // Raises the shared maximum: a failed exchange reloads seen, and the loop ends
                    // once this size is stored or another thread has recorded one at least as
                    // large.
                    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Each surviving line must match from end to end, so two records mixed together or one cut off
    // by a rotation would show up.
    const std::regex whole(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::audio\]\[DEBUG\] thread \d record \d+ \.*)");
    std::istringstream lines(read_file(path_));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // Only the lines since the last rotation remain, so their number cannot be predicted.
    EXPECT_GT(count, 0);
    // The longest record, with a four-digit number and 49 dots, comes to 117 bytes with its
    // newline.
    constexpr std::size_t kLongestLine = 120;
    EXPECT_LE(fs::file_size(path_), 40'000u);
    EXPECT_LE(largest.load(), 40'000u + kLongestLine);
}

TEST(LogFileFailure, UncreatableFolderIsAnError) {
    // /dev/null is no directory, so nothing can be created below it, whatever rights the test runs
    // with.
    auto sink = open_log_file("/dev/null/dev.brannoc.quorvel", "Quorvel.log");
    ASSERT_FALSE(sink);
    EXPECT_NE(sink.error().find("cannot create the log folder /dev/null/dev.brannoc.quorvel"), std::string::npos)
        << sink.error();
}

TEST(LogFileFailure, FailedWriteIsReportedAndTheNextRecordTriesAgain) {
    // Every write to /dev/full fails with "No space left on device".
    auto sink = LogFileSink::open("/dev/full");
    // Opening the device succeeds; the failure appears only when a record is written.
    ASSERT_TRUE(sink) << sink.error();
    spdlog::logger logger("app_lib::audio", sink.value());
    testing::internal::CaptureStderr();
    logger.info("first");
    logger.info("second");
    auto reported = testing::internal::GetCapturedStderr();
    const std::string report = "log file: a record was not written: /dev/full: No space left on device\n";
    // Two identical reports show that the first failure neither stopped the sink nor silenced the
    // second. The comparison is exact, so any other output on stderr fails too.
    EXPECT_EQ(reported, report + report);
}

}  // namespace
}  // namespace quorvel::logging
