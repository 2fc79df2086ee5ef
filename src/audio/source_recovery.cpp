/*
 * Turns a source's loss and return into log lines, page warnings and reopening times; lost() comes
 * first, as restored() measures the gap from the time it sets.
 */
#include "audio/source_recovery.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace quorvel::audio {

void SourceRecovery::lost(const std::string& reason, Clock::time_point at) {
    lost_at_ = at;
    backoff_.reset();
    // Counted from the loss itself, so one noticed late may be due at once.
    next_attempt_ = at + backoff_.next();
    // Lets a new outage log its first error even if the previous one ended on the same.
    last_error_.clear();
    logging::audio().warn("{} lost: {}", words_.what, reason);
    app_->emit("capture-warning",
               {{"code", words_.lost_code},
                {"message", fmt::format("{} lost: {}. It comes back by itself when the device is available again.",
                                        words_.what, reason)}});
}

void SourceRecovery::attempt_failed(const std::string& error, Clock::time_point now) {
    // Precedes the return, so a repeated error still postpones the next attempt.
    next_attempt_ = now + backoff_.next();
    if (error == last_error_) return;
    last_error_ = error;
    logging::audio().info("{} not reopened yet: {}", words_.what, error);
}

void SourceRecovery::restored(const std::string& where, Clock::time_point now) {
    const double gap = std::chrono::duration<double>(now - lost_at_).count();
    const std::string on = where.empty() ? "" : " on " + where;
    logging::audio().info("{} restored{} after {:.1f} s", words_.what, on, gap);
    app_->emit("capture-warning",
               {{"code", words_.restored_code},
                {"message", fmt::format("{} restored{} after a gap of {:.1f} s.", words_.what, on, gap)}});
}

}  // namespace quorvel::audio
