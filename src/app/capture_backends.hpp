#pragma once
// What a capture session runs on in this build: the platform's audio backends and the
// speakers' streaming task. Every front end takes them from here; the run time is its own.

#include "audio/capture_session.hpp"

namespace quorvel::app {

audio::CaptureDeps platform_capture_deps();

}  // namespace quorvel::app
