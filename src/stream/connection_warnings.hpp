#pragma once
// Tells the page, as "capture-warning", and the log when a speaker's connection to the proxy
// cannot be opened, is lost and comes back. One warning when an outage starts (STT_LOST, or
// STT_CONNECT_FAILED when the session has not been connected yet) and one when it ends
// (STT_RESTORED, with the gap and the audio lost), however many attempts the outage takes.
// Texts name the speaker, never the proxy's address: a URL can carry keys.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "audio/speaker.hpp"
#include "platform/app_handle.hpp"

namespace quorvel::stream {

inline constexpr const char* kConnectFailedCode = "STT_CONNECT_FAILED";
inline constexpr const char* kLostCode = "STT_LOST";
inline constexpr const char* kRestoredCode = "STT_RESTORED";

class ConnectionWarnings {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionWarnings(platform::AppHandlePtr app, audio::Speaker speaker);

    // An attempt that began at `started` failed with `error` (for the log only).
    void attempt_failed(const std::string& error, Clock::time_point started);
    // An open connection ended without the stop.
    void lost(Clock::time_point now);
    // A connection is open; `dropped_bytes` of the gap's audio did not fit in the backlog.
    void connected(Clock::time_point now, std::size_t dropped_bytes);

    bool ever_connected() const { return ever_connected_; }

private:
    void warn(const char* code, const std::string& message);

    platform::AppHandlePtr app_;
    audio::Speaker speaker_;
    std::optional<Clock::time_point> outage_since_;
    bool failure_logged_ = false;
    bool ever_connected_ = false;
};

}  // namespace quorvel::stream
