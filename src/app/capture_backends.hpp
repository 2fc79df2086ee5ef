#pragma once
// The composition root: what a capture session runs on in this build. Every front end takes its
// backends from here, with the choices it offers its users; the run time is its own. Each
// operating system defines these in a file of its own (app/linux_backends.cpp), which
// cmake/QuorvelBackends.cmake builds together with that system's backends.

#include <string>

#include "audio/capture_session.hpp"

namespace quorvel::app {

// What a front end may choose. An empty path keeps the platform's own device.
struct BackendChoice {
    // Play this WAV file as the microphone.
    std::string mic_wav;
    // Play this WAV file (48000 Hz) as the computer's audio output.
    std::string system_wav;
};

audio::CaptureDeps capture_deps(const BackendChoice& choice = {});

// The capture domain's defaults in this build.
audio::CaptureDefaults capture_defaults();

}  // namespace quorvel::app
