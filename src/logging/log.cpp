#include "logging/log.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>

#include "logging/inert_text.hpp"

namespace quorvel::logging {
namespace {

// Fans a record out to the current sink set. The set is swapped whole, so a record being
// written keeps the set it started with.
class RoutingSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        auto sinks = sinks_.load();
        for (const auto& sink : *sinks) {
            sink->log(msg);
            sink->flush();
        }
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void replace(std::vector<spdlog::sink_ptr> sinks) {
        sinks_.store(std::make_shared<const std::vector<spdlog::sink_ptr>>(std::move(sinks)));
    }

private:
    std::atomic<std::shared_ptr<const std::vector<spdlog::sink_ptr>>> sinks_{
        std::make_shared<const std::vector<spdlog::sink_ptr>>()};
};

// Never destroyed: detached threads may still log while the process exits.
const std::shared_ptr<RoutingSink>& routing_sink() {
    static auto* sink = new std::shared_ptr<RoutingSink>(std::make_shared<RoutingSink>());
    return *sink;
}

// The level as the log line spells it.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "TRACE";
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARN";
                break;
            case spdlog::level::err:
            case spdlog::level::critical:
                name = "ERROR";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// The message with its control characters and invalid UTF-8 spelled out, so that one record
// is always one line whatever text a peer put into it.
class InertMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        append_inert({msg.payload.data(), msg.payload.size()}, dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<InertMessageFlag>(); }
};

}  // namespace

spdlog::logger& target(std::string_view name) {
    static std::mutex lock;
    static auto* loggers = new std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>();
    std::lock_guard guard(lock);
    auto found = loggers->find(name);
    if (found == loggers->end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(name), routing_sink());
        logger->set_level(spdlog::level::trace);
        found = loggers->emplace(std::string(name), std::move(logger)).first;
    }
    return *found->second;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) { routing_sink()->replace(std::move(sinks)); }

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The custom flag must be known before the pattern is compiled.
    formatter->add_flag<UpperLevelFlag>('*');
    formatter->add_flag<InertMessageFlag>('~');
    formatter->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %~");
    return formatter;
}

}  // namespace quorvel::logging
