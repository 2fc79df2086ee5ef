#pragma once
// The headless front end's wire: one JSON document per line on standard output for replies
// and events, written whole under one lock so that lines from different threads never mix.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace quorvel::headless {

// A write that fails means the reader has gone: later lines are dropped and `on_closed` runs
// once, on the thread whose write failed.
class LineWriter {
public:
    explicit LineWriter(std::ostream& out, std::function<void()> on_closed = {})
        : out_(out), on_closed_(std::move(on_closed)) {}
    void write(const nlohmann::json& line);

private:
    std::mutex lock_;
    std::ostream& out_;
    std::function<void()> on_closed_;
    bool closed_ = false;
};

class LineApp final : public platform::AppHandle {
public:
    explicit LineApp(LineWriter& writer) : writer_(writer) {}
    void emit(std::string_view event, const nlohmann::json& payload) override;

    // Waits until the last session started has said "capture-stopped" (at once when none ran).
    bool wait_until_idle(std::chrono::milliseconds deadline);

private:
    LineWriter& writer_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool running_ = false;
};

class LineReply;

// The calls still in progress: end of input waits for their answers, so that a call sent just
// before it is answered (and a session it starts is stopped) rather than cut off; those still
// without one when the program ends are answered then.
class PendingCalls {
public:
    void add(LineReply& reply);
    void done(LineReply& reply);
    bool wait_until_none(std::chrono::milliseconds deadline);
    // Rejects every call still without an answer with `message`.
    void answer_all(const std::string& message);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<LineReply*> replies_;
};

// A call counts as in progress for as long as its reply object lives: the command's task holds
// it until it has answered. Each call gets exactly one answer: the first one given counts, and
// a reply dropped without one (its task ended early) answers with an error.
class LineReply final : public platform::Reply {
public:
    LineReply(LineWriter& writer, nlohmann::json id, std::shared_ptr<PendingCalls> pending);
    ~LineReply() override;
    LineReply(const LineReply&) = delete;
    LineReply& operator=(const LineReply&) = delete;
    void resolve(const nlohmann::json& value) override;
    void reject(const std::string& message) override;

private:
    void answer(const char* key, const nlohmann::json& value);

    LineWriter& writer_;
    nlohmann::json id_;
    std::shared_ptr<PendingCalls> pending_;
    std::atomic<bool> answered_{false};
};

// The reply to a call the front end makes of itself, such as the stop at the end: nobody reads
// it, and a stop with no session running is no fault.
class UnreadReply final : public platform::Reply {
public:
    void resolve(const nlohmann::json&) override {}
    void reject(const std::string&) override {}
};

inline constexpr const char* kNoAnswerText = "the command ended without an answer";
inline constexpr const char* kEndingText = "the program is ending";

struct Call {
    nlohmann::json id;
    std::string command;
    nlohmann::json args;
};

// A call is small: one start_capture with its settings fits many times over.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr int kMaxLineDepth = 64;

// The error text for a line that is not a call, saying why.
std::string refused_line(const std::string& why);

// Parses one input line: {"id": any, "cmd": string, "args": any (optional)}, at most
// kMaxLineBytes long and nested at most kMaxLineDepth deep.
Result<Call> parse_call(std::string_view line);

}  // namespace quorvel::headless
