#pragma once
// The headless front end's wire: one JSON document per line on standard output for replies
// and events, written whole under one lock so that lines from different threads never mix.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "util/result.hpp"

namespace quorvel::headless {

class LineWriter {
public:
    explicit LineWriter(std::ostream& out) : out_(out) {}
    void write(const nlohmann::json& line);

private:
    std::mutex lock_;
    std::ostream& out_;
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

class LineReply final : public platform::Reply {
public:
    LineReply(LineWriter& writer, nlohmann::json id) : writer_(writer), id_(std::move(id)) {}
    void resolve(const nlohmann::json& value) override;
    void reject(const std::string& message) override;

private:
    LineWriter& writer_;
    nlohmann::json id_;
};

struct Call {
    nlohmann::json id;
    std::string command;
    nlohmann::json args;
};

// Parses one input line: {"id": any, "cmd": string, "args": any (optional)}.
Result<Call> parse_call(const std::string& line);

}  // namespace quorvel::headless
