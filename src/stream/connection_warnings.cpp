/*
 * Turns connection events into one page warning at each end of an outage. The start time in
 * outage_since_ marks an outage as open: attempt_failed or lost sets it, and connected measures
 * the gap from it and clears it. The log has a flag of its own, so its lines and the page's
 * warnings can differ.
 */
#include "stream/connection_warnings.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "stream/audio_backlog.hpp"

namespace quorvel::stream {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

ConnectionWarnings::ConnectionWarnings(platform::AppHandlePtr app, audio::Speaker speaker)
    : app_(std::move(app)), speaker_(speaker) {}

void ConnectionWarnings::warn(const char* code, const std::string& message) {
    app_->emit("capture-warning", {{"code", code}, {"message", message}, {"speaker", speaker_}});
}

void ConnectionWarnings::attempt_failed(const std::string& error, Clock::time_point started) {
    if (!failure_logged_) {
        // Once per outage: a proxy that is down for an hour would otherwise fill the log.
        logging::audio().warn("STT proxy connection for {} failed: {}; retrying", speaker_, error);
        failure_logged_ = true;
    }
    // After lost the outage is already open, so a failed retry is logged once but the page is not
    // warned again.
    if (outage_since_) return;
    outage_since_ = started;
    warn(kConnectFailedCode,
         fmt::format("Transcription of the {} cannot connect to the speech-to-text service; retrying", speaker_));
}

void ConnectionWarnings::lost(Clock::time_point now) {
    outage_since_ = now;
    failure_logged_ = false;
    logging::audio().warn("STT proxy connection for {} lost; reconnecting", speaker_);
    warn(kLostCode,
         fmt::format("Transcription of the {} lost its connection to the speech-to-text service; reconnecting",
                     speaker_));
}

void ConnectionWarnings::connected(Clock::time_point now, std::size_t dropped_bytes) {
    ever_connected_ = true;
    failure_logged_ = false;
    // A first attempt that succeeds ends no outage, so nothing is told.
    if (!outage_since_) return;
    const double gap = seconds(now - *outage_since_);
    outage_since_.reset();
    std::string message =
        fmt::format("Transcription of the {} is connected again after a gap of {:.1f} s", speaker_, gap);
    if (dropped_bytes == 0) {
        logging::audio().info("STT proxy connection for {} restored after {:.1f} s", speaker_, gap);
    } else {
        // Bytes to seconds of audio: 96000 / 32000 gives 3.0 s. The cast keeps fractions, so 16000
        // bytes give 0.5 s.
        const double lost = static_cast<double>(dropped_bytes) / kAudioBytesPerSecond;
        message += fmt::format("; {:.1f} s of its audio was lost", lost);
        logging::audio().warn(
            "STT proxy connection for {} restored after {:.1f} s; the backlog was full: {:.1f} s of the oldest "
            "audio dropped",
            speaker_, gap, lost);
    }
    warn(kRestoredCode, message);
}

}  // namespace quorvel::stream
