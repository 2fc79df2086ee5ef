#pragma once
// What a source does between losing its device mid-session and having it back: tells the page
// once, tries to reopen on a growing delay with a cap, and tells the page when it runs again
// and how long the gap was. The source's own loop does the waiting and the reopening.

#include <chrono>
#include <string>
#include <utility>

#include "platform/app_handle.hpp"
#include "util/backoff.hpp"

namespace quorvel::audio {

// The page's codes and the words for one source.
struct SourceWarnings {
    const char* lost_code;
    const char* restored_code;
    const char* what;  // how the source is called in messages and log lines
};

inline constexpr SourceWarnings kMicWarnings{"MIC_LOST", "MIC_RESTORED", "Microphone"};
inline constexpr SourceWarnings kSystemAudioWarnings{"SYSTEM_AUDIO_LOST", "SYSTEM_AUDIO_RESTORED", "System audio"};

// The first reopening comes soon (a replugged device or a restarted server is usually back
// within a second); later ones space out to the cap, so a device that stays away costs one
// cheap attempt about every two seconds.
inline constexpr std::chrono::milliseconds kFirstReopenDelay{250};
inline constexpr std::chrono::milliseconds kReopenDelayCap{2000};

class SourceRecovery {
public:
    using Clock = std::chrono::steady_clock;

    SourceRecovery(platform::AppHandlePtr app, const SourceWarnings& words) : app_(std::move(app)), words_(words) {}

    // The running source was lost at `at` for `reason`: logs, tells the page, and schedules
    // the first reopening.
    void lost(const std::string& reason, Clock::time_point at);
    // Whether the next reopening is due.
    bool due(Clock::time_point now) const { return now >= next_attempt_; }
    // When the next reopening is due, for the loop's wait.
    Clock::time_point next_attempt() const { return next_attempt_; }
    // A reopening failed: the next one waits longer. Only a changed error is logged, so a
    // long outage does not flood the log.
    void attempt_failed(const std::string& error, Clock::time_point now);
    // The source runs again (on `where`, when known): logs and tells the page the gap.
    void restored(const std::string& where, Clock::time_point now);

private:
    platform::AppHandlePtr app_;
    SourceWarnings words_;
    Clock::time_point lost_at_;
    Clock::time_point next_attempt_;
    Backoff backoff_{kFirstReopenDelay, kReopenDelayCap};
    std::string last_error_;
};

}  // namespace quorvel::audio
