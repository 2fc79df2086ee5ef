/*
 * Checks the log from two sides: the text a record becomes, and the file that receives it. The
 * format tests call the line formatter directly with a fixed time; the others open a LogFileSink,
 * mostly in a temporary folder, and those that log send records through an spdlog logger and read
 * the file back. Nothing flushes between logging and reading, so a line must be in the file by the
 * time the logging call returns. The expected sizes rest on the default limit of 40,000 bytes and
 * on a fixed-width line prefix, so a change to either moves the numbers.
 */
#include "logging/log_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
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

// Gives a test a folder of its own, removed by the destructor even when a failed ASSERT returns
// early.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string and not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "log_file_test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A missing file and an empty one both come back as an empty string, so a test that needs the
// difference must ask the file system.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// full size is on disk before the caller goes on.
void write_file(const fs::path& path, std::size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Runs one record through the formatter without a logger, so no level threshold drops it and the
// time is the caller's.
std::string format(spdlog::level::level_enum level, std::string_view target, std::string_view text,
                   system_clock::time_point when) {
    spdlog::details::log_msg msg(when, spdlog::source_loc{}, target, level, text);
    spdlog::memory_buf_t out;
    make_line_formatter()->format(msg, out);
    // The buffer is not null-terminated, so the length has to go along.
    return {out.data(), out.size()};
}

// 2025-03-07 14:03:07 UTC
const system_clock::time_point kWhen = sys_days{year{2025} / 3 / 7} + 14h + 3min + 7s;

// The names are the log's own: spdlog would call the fourth level "warning", not "WARN". The
// message starts with a bracketed word of its own, which must pass unchanged.
TEST(LogLineFormat, EveryLevelByteForByte) {
    struct Case {
        spdlog::level::level_enum level;
        const char* name;
    };
    for (auto [level, name] :
         {Case{spdlog::level::trace, "TRACE"}, Case{spdlog::level::debug, "DEBUG"}, Case{spdlog::level::info, "INFO"},
          Case{spdlog::level::warn, "WARN"}, Case{spdlog::level::err, "ERROR"}}) {
        EXPECT_EQ(format(level, kPermissionsTarget, "[permissions] Microphone accessible", kWhen),
                  std::string("[2025-03-07][14:03:07][app_lib::permissions::macos][") + name +
                      "] [permissions] Microphone accessible\n");
    }
}

// In local time, 14:03:07 UTC would show as 09:03:07 in New York, 19:33:07 in Kolkata and 03:48:07
// on the next day in Chatham, so a formatter using the local zone fails for each of them, once on
// the date as well.
TEST(LogLineFormat, UtcWhateverTheLocalTimeZone) {
    const char* before = getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    std::string saved = before ? before : "";
    for (const char* zone : {"America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
        setenv("TZ", zone, 1);
        tzset();
        EXPECT_EQ(format(spdlog::level::info, kAudioTarget, "m", kWhen),
                  "[2025-03-07][14:03:07][app_lib::audio][INFO] m\n")
            << zone;
    }
    if (before) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // The C library caches the zone, so it has to be told of the restored value too, or later
    // tests would run in the last zone of the loop.
    tzset();
}

// An unsafe byte becomes a backslash and a letter (\n, \r, \t) or \x and two lower-case hex
// digits. Invalid UTF-8 is spelled out byte by byte, and the valid text after it survives: e2 82
// followed by z keeps the z.
TEST(LogLineFormat, ControlCharactersAndInvalidUtf8AreSpelledOut) {
    struct Case {
        const char* name;
        std::string message;
        std::string shown;
    };
    // The NUL case gives its length, since a plain literal would end at the NUL. The CSI literals
    // are split because a hex escape takes in all hex digits that follow, so 9b and 2 would merge.
    // U+009B is valid UTF-8 and still escaped, while U+00A0, the first character past the C1
    // range, passes.
    const Case cases[] = {
        {"plain text and backslashes pass", "a \\n b", "a \\n b"},
        {"CR and LF", "one\r\ntwo\n", "one\\r\\ntwo\\n"},
        {"tab", "a\tb", "a\\tb"},
        {"ESC", "\x1b[31mred", "\\x1b[31mred"},
        {"NUL and other C0", std::string("a\0b\x01\x1f", 5), "a\\x00b\\x01\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 control CSI",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b"
         "2J"},
        {"valid UTF-8 passes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"lone continuation and invalid bytes", "a\x80\xff\xfe", "a\\x80\\xff\\xfe"},
        {"sequence cut short", "a\xe2\x82", "a\\xe2\\x82"},
        {"sequence cut short before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
        {"overlong form", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& [name, message, shown] : cases) {
        EXPECT_EQ(format(spdlog::level::info, kAudioTarget, message, kWhen),
                  "[2025-03-07][14:03:07][app_lib::audio][INFO] " + shown + "\n")
            << name;
    }
}

// Two levels of the folder are missing here. The size of 0 also shows that opening writes no
// header line.
TEST(LogFileStart, FreshFolderAndFileAreCreated) {
    TempDir dir;
    auto folder = dir.path() / "state" / "dev.brannoc.quorvel";
    auto sink = open_log_file(folder, "Quorvel.log");
    ASSERT_TRUE(sink) << sink.error();
    EXPECT_TRUE(fs::is_regular_file(folder / "Quorvel.log"));
    EXPECT_EQ(fs::file_size(folder / "Quorvel.log"), 0u);
}

TEST(LogFileStart, CreatedFoldersAndTheFileAreTheUsersAlone) {
    // Under this umask, folders and files made with the usual modes would be 0755 and 0644, so the
    // private modes below must come from the code under test. The umask belongs to the whole
    // process and is restored before the first ASSERT can return.
    const mode_t saved = ::umask(022);
    TempDir dir;
    fs::create_directories(dir.path() / "existing");
    fs::permissions(dir.path() / "existing", fs::perms(0755));
    auto folder = dir.path() / "existing" / "state" / "dev.brannoc.quorvel";
    auto sink = open_log_file(folder, "Quorvel.log");
    ::umask(saved);
    ASSERT_TRUE(sink) << sink.error();
    auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); };
    EXPECT_EQ(mode(dir.path() / "existing"), 0755u) << "an existing folder is left alone";
    EXPECT_EQ(mode(dir.path() / "existing" / "state"), 0700u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(folder / "Quorvel.log"), 0600u);
}

// Tightening the mode must not cost the content: the 10 bytes are well below the limit and stay.
TEST(LogFileStart, AnExistingFileIsMadePrivate) {
    TempDir dir;
    auto path = dir.path() / "Quorvel.log";
    write_file(path, 10);
    fs::permissions(path, fs::perms(0644));
    auto sink = LogFileSink::open(path);
    ASSERT_TRUE(sink) << sink.error();
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), 0600u);
    EXPECT_EQ(fs::file_size(path), 10u);
}

TEST(LogFileStart, ASymlinkInTheFilesPlaceIsReplacedNotFollowed) {
    struct Case {
        const char* name;
        bool target_exists;
    };
    // Opening through the dangling link would create its target, which is why the target's
    // existence is compared afterwards and not just its content.
    for (auto [name, target_exists] : {Case{"to a file", true}, Case{"dangling", false}}) {
        TempDir dir;
        auto target = dir.path() / "elsewhere";
        if (target_exists) write_file(target, 5);
        auto path = dir.path() / "Quorvel.log";
        fs::create_symlink(target, path);
        auto sink = LogFileSink::open(path);
        ASSERT_TRUE(sink) << name << ": " << sink.error();
        spdlog::logger logger("app_lib::audio", sink.value());
        logger.info("record");
        EXPECT_FALSE(fs::is_symlink(path)) << name;
        EXPECT_TRUE(read_file(path).ends_with("] record\n")) << name;
        EXPECT_EQ(fs::exists(target), target_exists) << name;
        if (target_exists) {
            EXPECT_EQ(read_file(target), std::string(5, 'x')) << name;
        }
    }
}

// At opening, a file of exactly 40,000 bytes already counts as full, although a write may fill it
// to just that size, as the rotation test below shows.
TEST(LogFileStart, FileAtTheLimitIsReplacedBelowItIsKept) {
    struct Case {
        std::size_t existing;
        std::size_t kept;
    };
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
    // Takes the sink by value, so one sink can serve several calls, each with a short-lived
    // logger. The record carries the current time, so callers compare sizes and line endings, not
    // the whole line.
    std::string log_line(std::shared_ptr<LogFileSink> sink, const std::string& text) {
        spdlog::logger logger("app_lib::audio", sink);
        logger.set_level(spdlog::level::trace);
        logger.info(text);
        return read_file(path_);
    }
    TempDir dir_;
    // Initialized from dir_, so it must stay declared after it.
    fs::path path_ = dir_.path() / "Quorvel.log";
};

TEST_F(LogFileWrite, RotatesOnlyWhenTheLineWouldPassTheLimit) {
    const std::string text = "a twenty byte line..";
    // 45 bytes of prefix, 20 of text and the newline make 66. The fixed time does not matter, as
    // date and time have a fixed width.
    const std::size_t line = format(spdlog::level::info, kAudioTarget, text, kWhen).size();
    struct Case {
        std::size_t existing;
        bool rotated;
    };
    // With a 66-byte line, 39,934 existing bytes give exactly 40,000 and stay, while 39,935 would
    // give 40,001 and rotate. All the sizes are below the limit, so opening alone replaces none of
    // them.
    for (auto [existing, rotated] :
         {Case{40'000 - line, false}, Case{40'000 - line + 1, true}, Case{39'990, true}, Case{0, false}}) {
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

TEST_F(LogFileWrite, LineLongerThanTheLimitIsCutToItInAFileOfItsOwn) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string two_byte;  // "é": whichever byte the limit falls on, the cut must not split one
    for (int i = 0; i < 150; ++i) two_byte += "\xc3\xa9";
    for (const auto& [name, text] : {Case{"ascii", std::string(300, 'y')}, Case{"two-byte characters", two_byte}}) {
        // Neighbouring limits leave an even and an odd number of bytes for the text, so one of
        // them falls inside a two-byte character. The cut then drops the half character, which is
        // why a result one byte short of the limit is accepted.
        for (std::size_t limit : {100u, 101u}) {
            fs::remove(path_);
            auto sink = LogFileSink::open(path_, limit);
            ASSERT_TRUE(sink) << sink.error();
            // This line of 51 bytes leaves no room for the long one, which must therefore start a
            // new file.
            log_line(sink.value(), "short");
            auto content = log_line(sink.value(), text);
            EXPECT_EQ(content.find("short"), std::string::npos) << name;
            EXPECT_LE(content.size(), limit) << name;
            EXPECT_GE(content.size(), limit - 1) << name;
            EXPECT_TRUE(content.ends_with(kCutMarker)) << name << ": " << content;
            const std::string kept = content.substr(0, content.size() - kCutMarker.size());
            // The bracketed fields touch each other, so the first "] " ends the prefix. What
            // follows it, up to the marker, must be an unchanged start of the text.
            EXPECT_TRUE(text.starts_with(kept.substr(kept.find("] ") + 2))) << name << ": " << content;
            log_line(sink.value(), "next");
            EXPECT_TRUE(read_file(path_).ends_with("] next\n")) << name;
        }
    }
}

// The forged prefix may stay readable, but only behind the real one: with CR and LF spelled out,
// the single newline is the one that ends the record.
TEST_F(LogFileWrite, PeerTextCannotForgeALine) {
    auto sink = LogFileSink::open(path_);
    ASSERT_TRUE(sink) << sink.error();
    auto content = log_line(sink.value(), "said: hi\r\n[2025-03-07][14:03:07][app_lib::audio][INFO] forged\x1b[2J");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    EXPECT_TRUE(content.ends_with("] said: hi\\r\\n[2025-03-07][14:03:07][app_lib::audio][INFO] forged\\x1b[2J\n"))
        << content;
}

TEST_F(LogFileWrite, ManyThreadsNeverTearALineOrPassTheLimitByMoreThanOne) {
    auto sink = LogFileSink::open(path_);
    ASSERT_TRUE(sink) << sink.error();
    spdlog::logger logger("app_lib::audio", sink.value());
    // A new spdlog logger starts at info and would drop the debug records below.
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
                    // The file is briefly gone while it is rotated: no size then.
                    std::error_code gone;
                    auto size = fs::file_size(path_, gone);
                    if (gone) continue;
                    auto seen = largest.load();
                    // Raises the shared maximum. A failed exchange reloads seen, so the loop ends
                    // once this size is stored or another thread has stored one at least as large.
                    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::regex whole(
        R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::audio\]\[DEBUG\] thread \d record \d+ \.*)");
    std::istringstream lines(read_file(path_));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // The 12,000 records far exceed one file and rotation removes earlier ones, so the number left
    // cannot be predicted.
    EXPECT_GT(count, 0);
    // The longest record has 46 bytes of prefix, 21 of words and numbers, 49 dots and the newline:
    // 117.
    constexpr std::size_t kLongestLine = 120;
    EXPECT_LE(fs::file_size(path_), 40'000u);
    EXPECT_LE(largest.load(), 40'000u + kLongestLine);
}

// Two writers on one file, as two instances of the app sharing the state folder are.
TEST_F(LogFileWrite, TwoWritersKeepTheLimitAndWriteOnlyIntoTheCurrentFile) {
    constexpr std::size_t kLimit = 2'000;
    auto first = LogFileSink::open(path_, kLimit);
    auto second = LogFileSink::open(path_, kLimit);
    ASSERT_TRUE(first && second);
    spdlog::logger one("app_lib::audio", first.value());
    spdlog::logger two("app_lib::audio", second.value());

    // One writer rotates the file away; the other's next line lands in the new one.
    one.info("one: before");
    // The first line takes 57 bytes and these take 98 or 99 each, almost 4,000 in all, so the
    // limit of 2,000 is passed and the second writer must rotate.
    for (int i = 0; i < 40; ++i) two.info("two: line {} {}", i, std::string(40, '.'));
    ASSERT_EQ(read_file(path_).find("one: before"), std::string::npos) << "the file was never rotated";
    // The first sink opened the file that has since been rotated away, so it has to notice the
    // change before it writes.
    one.info("one: after the other rotated");
    EXPECT_NE(read_file(path_).find("one: after the other rotated"), std::string::npos);
    EXPECT_LE(fs::file_size(path_), kLimit);

    // Side by side, as fast as they can: never past the limit, never a torn line.
    std::atomic<bool> writing{true};
    std::atomic<std::uintmax_t> largest{0};
    std::thread watcher([&] {
        while (writing) {
            std::error_code gone;  // briefly, while it is rotated
            auto size = fs::file_size(path_, gone);
            // Only the watcher stores to largest, so a plain compare and store is enough here.
            if (!gone && size > largest) largest = size;
        }
    });
    std::vector<std::thread> writers;
    for (auto* logger : {&one, &two}) {
        writers.emplace_back([logger] {
            for (int i = 0; i < 3000; ++i)
                logger->info("record {} {}", i, std::string(static_cast<std::size_t>(i % 60), '.'));
        });
    }
    // The flag falls after the writers are done, so sizes are sampled throughout, and before the
    // watcher is joined, which would otherwise never return.
    for (auto& writer : writers) writer.join();
    writing = false;
    watcher.join();
    EXPECT_LE(largest.load(), kLimit);
    std::istringstream lines(read_file(path_));
    std::string line;
    const std::regex whole(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::audio\]\[INFO\] record \d+ \.*)");
    while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

// /dev/null is not a folder, so nothing can be created below it, whatever rights the test runs
// with.
TEST(LogFileFailure, UncreatableFolderIsAnError) {
    auto sink = open_log_file("/dev/null/dev.brannoc.quorvel", "Quorvel.log");
    ASSERT_FALSE(sink);
    EXPECT_NE(sink.error().find("cannot create the log folder /dev/null/dev.brannoc.quorvel"), std::string::npos)
        << sink.error();
}

TEST(LogFileFailure, FailedWriteIsReportedAndTheNextRecordTriesAgain) {
    // Every write to /dev/full fails with "No space left on device".
    auto sink = LogFileSink::open("/dev/full");
    ASSERT_TRUE(sink) << sink.error();
    spdlog::logger logger("app_lib::audio", sink.value());
    // Started after the opening, so that only what the two writes report is compared.
    testing::internal::CaptureStderr();
    logger.info("first");
    logger.info("second");
    auto reported = testing::internal::GetCapturedStderr();
    const std::string report = "log file: a record was not written: /dev/full: No space left on device\n";
    // The exact text, twice, shows that no failure is suppressed and that the sink reports it
    // itself: spdlog's own error handler uses another wording and prints at most once a second.
    EXPECT_EQ(reported, report + report);
}

}  // namespace
}  // namespace quorvel::logging
