#pragma once
// Process-wide logging. Every target logger writes to the same replaceable set of sinks, so
// the front end decides once where records go (standard output and the log file for the
// desktop app, standard error for the headless one) and every module just logs.

#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace quorvel::logging {

inline constexpr std::string_view kAudioTarget = "app_lib::audio";
inline constexpr std::string_view kPermissionsTarget = "app_lib::permissions::macos";

// The logger of one target, created on first use with every level enabled.
spdlog::logger& target(std::string_view name);
inline spdlog::logger& audio() { return target(kAudioTarget); }
inline spdlog::logger& permissions() { return target(kPermissionsTarget); }

// Replaces the sinks every target writes to. Each sink keeps its own lock.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// "[date][time][target][LEVEL] message" in UTC, the one record format of every sink. Control
// characters and invalid UTF-8 in the message are escaped (logging/inert_text.hpp).
std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace quorvel::logging
