/*
 * Finds out whether audio input and screen capture can be used by asking the platform objects
 * handed in, and logs the outcome. The microphone probe reports to the log alone, while the screen
 * probe also returns its answer.
 */
#include "permissions/probes.hpp"

#include "logging/log.hpp"

namespace quorvel::permissions {

void request_microphone(const platform::AudioHostFactory& hosts) {
    auto& log = logging::permissions();
    log.info("[permissions] Probing microphone (triggers TCC dialog if needed)\u2026");
    auto host = hosts();
    auto devices = host->devices();
    if (!devices) {
        log.warn("[permissions] Microphone probe failed: {}", devices.error());
        return;
    }
    // The first input-capable device settles it; an empty list and a list of output-only devices
    // both fall through to the last warning.
    for (const auto& device : *devices) {
        if (device->supports_input()) {
            log.info("[permissions] Microphone accessible");
            return;
        }
    }
    log.warn("[permissions] No input devices found (permission may be denied)");
}

bool request_screen_recording(platform::ScreenCaptureAccess& access) {
    auto& log = logging::permissions();
    if (access.preflight()) {
        log.info("[permissions] Screen recording already granted");
        return true;
    }
    log.info("[permissions] Requesting screen recording permission\u2026");
    bool granted = access.request();
    log.info("[permissions] Screen recording granted: {}", granted ? "true" : "false");
    return granted;
}

}  // namespace quorvel::permissions
