// The headless front end's wire: input lines bounded as they are read, calls parsed with a
// size and depth limit, and the output that closes under it.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headless/json_lines.hpp"
#include "headless/line_reader.hpp"

namespace quorvel::headless {
namespace {

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseCall, ReadsIdCommandAndArgs) {
    auto call = parse_call(R"({"id": {"any": [1]}, "cmd": "start_capture", "args": {"interviewId": 1}})");
    ASSERT_TRUE(call) << call.error();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. nlohmann::json reads a list of pairs that start with a string as an object, and
    // `{1}` as the array [1].
    EXPECT_EQ(call->id, (nlohmann::json{{"any", {1}}}));
    EXPECT_EQ(call->command, "start_capture");
    EXPECT_EQ(call->args, (nlohmann::json{{"interviewId", 1}}));

    // The call object is itself one level, so 63 arrays inside it make exactly the 64 allowed; the
    // refusal case just past the limit uses 64 arrays, which make 65.
    auto deepest = parse_call(R"({"cmd": "x", "args": )" + nested(63) + "}");
    ASSERT_TRUE(deepest) << deepest.error();

    auto bare = parse_call(R"({"cmd": "get_capture_status"})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->id.is_null());
    EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(ParseCall, RefusesWithAClearText) {
    struct Case {
        const char* name;
        std::string line;
        std::string error;
    };
    // The sizes pick which limit is hit. 32'000 levels take 64'000 bytes, which with the rest of
    // the call stays under 65'536, so the depth is refused. 500'000 levels take 1'000'000 bytes
    // and break both limits, and the expected text shows that length is judged first.
    const Case cases[] = {
        {"not JSON", "not json", "the line is not a call: it is not JSON"},
        {"invalid UTF-8", "{\"cmd\": \"\xff\"}", "the line is not a call: it is not JSON"},
        {"two documents", R"({"cmd": "a"} {"cmd": "b"})", "the line is not a call: it is not JSON"},
        {"an array", "[1,2]", "a call is a JSON object with \"id\", \"cmd\" and \"args\""},
        {"no cmd", R"({"id": 9})", "a call needs \"cmd\" as a string"},
        {"cmd a number", R"({"id": 9, "cmd": 5})", "a call needs \"cmd\" as a string"},
        // As deep as fits in a line.
        {"deep args", R"({"cmd": "start_capture", "args": )" + nested(32'000) + "}",
         "the line is not a call: it is nested deeper than 64 levels"},
        {"deep id", R"({"cmd": "x", "id": )" + nested(32'000) + "}",
         "the line is not a call: it is nested deeper than 64 levels"},
        {"deep interviewId", R"({"cmd": "start_capture", "args": {"interviewId": )" + nested(32'000) + "}}",
         "the line is not a call: it is nested deeper than 64 levels"},
        {"one level past the limit", R"({"cmd": "x", "args": )" + nested(64) + "}",
         "the line is not a call: it is nested deeper than 64 levels"},
        {"deeper than fits in a line", R"({"cmd": "x", "args": )" + nested(500'000) + "}",
         "the line is not a call: it is longer than 65536 bytes"},
        {"too long", R"({"cmd": ")" + std::string(kMaxLineBytes, 'x') + "\"}",
         "the line is not a call: it is longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto call = parse_call(c.line);
        ASSERT_FALSE(call) << c.name;
        EXPECT_EQ(call.error(), c.error) << c.name;
    }
}

// Owns both ends of a pipe. -1 marks an end that is closed or was never opened, so close_write can
// run twice, once in the feeding thread and again in the destructor.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        close_write();
        if (read_end >= 0) ::close(read_end);
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    int read_end = -1;
    int write_end = -1;
};

// Writes `text` from its own thread (it may be larger than the pipe) and closes the pipe.
std::thread feed(Pipe& pipe, std::string text) {
    // The thread uses `pipe` by reference: join it before the Pipe is destroyed.
    return std::thread([&pipe, text = std::move(text)] {
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(pipe.write_end, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // The reader sees the end of input once this end is closed; without it read_all would wait
        // on.
        pipe.close_write();
    });
}

std::vector<InputLine> read_all(LineReader& reader) {
    std::vector<InputLine> lines;
    while (auto line = reader.next()) lines.push_back(std::move(*line));
    return lines;
}

TEST(LineReader, LongLinesAreDiscardedAsTheyAreRead) {
    constexpr std::size_t kMax = 16;
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;  // "!" stands for a line refused as too long
    };
    const Case cases[] = {
        {"plain lines", "a\nbb\n\nccc\n", {"a", "bb", "", "ccc"}},
        {"last line without a feed", "a\nlast", {"a", "last"}},
        {"exactly the limit", std::string(kMax, 'x') + "\nz\n", {std::string(kMax, 'x'), "z"}},
        {"one past the limit", std::string(kMax + 1, 'x') + "\nz\n", {"!", "z"}},
        {"a huge line between good ones", "a\n" + std::string(8 << 20, '[') + "\nz\n", {"a", "!", "z"}},
        {"a huge last line", "a\n" + std::string(1 << 20, 'x'), {"a", "!"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        auto stop = platform::Wakeup::create();
        // Checked before the feeding thread exists: a failed ASSERT returns from the test, and
        // destroying a std::thread that is still joinable terminates the program.
        ASSERT_TRUE(stop) << stop.error();
        LineReader reader(pipe.read_end, kMax, stop.value());
        auto writer = feed(pipe, c.input);
        std::vector<std::string> got;
        for (auto& line : read_all(reader)) {
            // Catches a reader that gathers a whole long line and then cuts it: the case of 8 <<
            // 20 characters must come back with a capacity of at most 64 bytes, since the bound is
            // the larger of 16 and 64.
            EXPECT_LE(line.text.capacity(), std::max<std::size_t>(kMax, 64)) << c.name;
            got.push_back(line.too_long ? "!" : line.text);
        }
        // Joined after the reading, because a text larger than the pipe is written in full only
        // while someone drains it.
        writer.join();
        EXPECT_EQ(got, c.lines) << c.name;
    }
}

TEST(LineReader, AStopEndsAWaitingRead) {
    Pipe pipe;  // its write end stays open: without the stop the read would wait for ever
    auto stop = platform::Wakeup::create();
    ASSERT_TRUE(stop) << stop.error();
    LineReader reader(pipe.read_end, 16, stop.value());
    ASSERT_EQ(::write(pipe.write_end, "a\n", 2), 2);
    ASSERT_EQ(reader.next()->text, "a");
    auto rest = std::async(std::launch::async, [&] { return reader.next(); });
    stop.value()->signal();
    ASSERT_EQ(rest.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(rest.get());
    // Data is ready now, yet the next read must still come back empty: the stop lasts beyond the
    // read it ended.
    ASSERT_EQ(::write(pipe.write_end, "b\n", 2), 2);
    EXPECT_FALSE(reader.next()) << "lines after the stop are not read";
}

TEST(LineWriter, AClosedOutputIsReportedOnceAndLaterLinesDropped) {
    std::ostream closed(nullptr);  // every write fails, as on a pipe whose reader has gone
    int reported = 0;
    LineWriter writer(closed, [&] { ++reported; });
    writer.write({{"event", "a"}});
    writer.write({{"event", "b"}});
    EXPECT_EQ(reported, 1);
}

// The answer lines written to `out`, one JSON document each.
std::vector<nlohmann::json> answers(const std::ostringstream& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out.str());
    // parse throws on text that is not one whole document, so two answers run together on a line
    // fail the test.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(LineReply, EveryCallGetsExactlyOneAnswer) {
    std::ostringstream out;
    LineWriter writer(out);
    auto pending = std::make_shared<PendingCalls>();
    {
        LineReply twice(writer, 1, pending);
        twice.resolve("first");
        twice.reject("second");
        LineReply dropped(writer, 2, pending);  // its task ended without answering
        auto stuck = std::make_unique<LineReply>(writer, 3, pending);
        // Calls 2 and 3 are still open, and a zero timeout just looks.
        EXPECT_FALSE(pending->wait_until_none(std::chrono::milliseconds(0)));
        // `dropped` is still in scope here, so its answer is the ending text and not the one its
        // destructor would give; afterwards both destructors and the late resolve add nothing.
        pending->answer_all(kEndingText);
        stuck->resolve("too late");
    }
    EXPECT_TRUE(pending->wait_until_none(std::chrono::milliseconds(0)));
    EXPECT_EQ(answers(out),
              (std::vector<nlohmann::json>{
                  {{"id", 1}, {"ok", "first"}}, {{"id", 2}, {"err", kEndingText}}, {{"id", 3}, {"err", kEndingText}}}));

    // The same PendingCalls takes new calls after answer_all. This reply dies unanswered, so its
    // destructor writes the no-answer text.
    std::ostringstream later;
    LineWriter later_writer(later);
    { LineReply dropped(later_writer, 4, pending); }
    EXPECT_EQ(answers(later), (std::vector<nlohmann::json>{{{"id", 4}, {"err", kNoAnswerText}}}));
}

TEST(LineReply, AnswersRacingTheEndAreNeverTwo) {
    // Commands answering on their threads while the program ends answers the rest.
    constexpr int kCalls = 2000;
    std::ostringstream out;
    LineWriter writer(out);
    auto pending = std::make_shared<PendingCalls>();
    std::vector<std::unique_ptr<LineReply>> replies;
    // All are made before the thread starts, so answer_all can meet each one open, being answered
    // or gone.
    for (int i = 0; i < kCalls; ++i) replies.push_back(std::make_unique<LineReply>(writer, i, pending));
    std::thread commands([&] {
        for (auto& reply : replies) {
            reply->resolve("done");
            reply.reset();
        }
    });
    pending->answer_all(kEndingText);
    // The stream is read next without a lock, so the writing thread has to be finished.
    commands.join();
    std::vector<int> seen(kCalls, 0);
    for (const auto& line : answers(out)) ++seen[line["id"].get<std::size_t>()];
    // Which text won is left open. A call with no answer or with two has a count other than 1, so
    // it lowers the total below 2000.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kCalls);
}

}  // namespace
}  // namespace quorvel::headless
