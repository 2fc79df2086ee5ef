#pragma once
// The startup hook: the one piece of work the shell runs when the application starts.

#include <functional>

#include "platform/audio_host.hpp"
#include "util/result.hpp"

namespace quorvel::app {

// Starts the detached microphone probe thread (1.5 s, then the probe) and returns at once.
// A thread that cannot be started ends the process.
Result<void> startup_hook(platform::AudioHostFactory hosts);

}  // namespace quorvel::app
