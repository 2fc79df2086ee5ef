#pragma once
// An application handle and a reply that record what they are given, with waits that have
// deadlines, for tests that watch events and answers arrive from other threads.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"

namespace quorvel::testing {

using namespace std::chrono_literals;

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

class FakeApp final : public platform::AppHandle {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override;

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // Waits until `name` has been emitted at least `times` times.
    bool wait_for(std::string_view name, std::size_t times = 1, std::chrono::milliseconds deadline = 10s) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

struct Answer {
    bool ok = false;
    nlohmann::json value;
    std::string error;
};

class FakeReply final : public platform::Reply {
public:
    void resolve(const nlohmann::json& value) override;
    void reject(const std::string& message) override;
    std::optional<Answer> wait(std::chrono::milliseconds deadline = 10s) const;
    std::optional<Answer> answer() const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::optional<Answer> answer_;
};

}  // namespace quorvel::testing
