#pragma once
// What a source does between losing its device mid-session and having it back: tells the page
// once, tries to reopen on a growing delay with a cap, and tells the page when it runs again
// and how long the gap was. The source's own loop does the waiting and the reopening.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "audio/session_state.hpp"
#include "platform/app_handle.hpp"
#include "util/backoff.hpp"
#include "util/result.hpp"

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

// The rule both sources follow while their session runs, written once: a running source that
// reports its loss is dropped and the page told; once the next attempt is due the source's loop
// reopens it; a reopened source runs on and the page hears of the gap. The loop asks `next()`
// what to do and does it in its own way (a thread blocks, a task awaits). `Open` is a running
// source: `loss` is where its backend reports stopping, `where()` what it runs on, if known.
template <class Open>
class RecoveringSource {
public:
    using Clock = SourceRecovery::Clock;

    struct Step {
        bool reopen = false;           // open the source now, then ask again
        Clock::time_point wait_until;  // otherwise wait until then, unless woken earlier
    };

    RecoveringSource(Open opened, platform::AppHandlePtr app, const SourceWarnings& words, SessionId session,
                     std::chrono::milliseconds wake_bound)
        : open_(std::move(opened)), recovery_(std::move(app), words), session_(session), wake_bound_(wake_bound) {}

    // The loop's condition: the session it belongs to still runs.
    bool session_runs() const { return session_running(session_); }

    Step next() {
        if (open_) {
            if (auto loss = open_->loss->lost()) {
                open_.reset();  // it has stopped already: nothing to ask the backend
                recovery_.lost(loss->reason, loss->at);
            }
        } else if (recovery_.due(Clock::now())) {
            return {true, {}};
        }
        const auto bound = Clock::now() + wake_bound_;
        return {false, open_ ? bound : std::min(bound, recovery_.next_attempt())};
    }

    // What the reopening `next()` asked for gave.
    void reopened(Result<Open> outcome) {
        if (!outcome) return recovery_.attempt_failed(outcome.error(), Clock::now());
        open_.emplace(std::move(outcome.value()));
        // A stop that came during the attempt gets no late news.
        if (session_runs()) recovery_.restored(open_->where(), Clock::now());
    }

    // The running source, if any: the loop releases or stops it when the session ends.
    std::optional<Open>& current() { return open_; }

private:
    std::optional<Open> open_;
    SourceRecovery recovery_;
    SessionId session_;
    std::chrono::milliseconds wake_bound_;
};

}  // namespace quorvel::audio
