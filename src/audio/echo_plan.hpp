#pragma once
// Whether a session's microphone stream goes through the echo canceller, decided once when the
// session starts from its setting and the output in use, with the reason for the log.

#include <string>

#include "audio/capture_config.hpp"
#include "platform/output_route.hpp"
#include "util/result.hpp"

namespace quorvel::audio {

struct EchoPlan {
    bool cancel = false;            // the canceller runs at all
    bool only_while_heard = false;  // and only while the far end has been audible lately
    std::string reason;
};

// `route` is what the sound server said of the default output, or why it could not say; it
// is only asked for in "auto" mode. `available` is false in a build without a canceller.
EchoPlan plan_echo(EchoMode mode, bool available, const Result<platform::OutputRoute>* route);

// The session's one log line about it.
std::string describe(const EchoPlan& plan);

}  // namespace quorvel::audio
