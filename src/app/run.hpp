#pragma once
// The assembly of the application on the desktop shell.

#include <functional>

#include "audio/capture_session.hpp"
#include "shell/app_context.hpp"

namespace quorvel::app {

// Builds the application and runs it until the window is closed. Every failure on the way is
// fatal: a message on standard error and exit status 101.
void run();

// The same assembly with the given capture backends, and a change to the built context (a test
// build's own origin) applied before the shell gets it.
void run_with(audio::CaptureDeps deps, const std::function<void(shell::AppContext&)>& adjust_context);

}  // namespace quorvel::app
