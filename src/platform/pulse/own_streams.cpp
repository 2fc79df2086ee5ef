#include "platform/pulse/own_streams.hpp"

#include <errno.h>
#include <unistd.h>

namespace quorvel::platform::pulse {

namespace {

// The web engine's web process plays the page's audio. It runs in a sandbox with a PID
// namespace of its own, so its pid means nothing here; it carries the application name the
// engine was given by this process instead.
constexpr const char* kWebProcessBinary = "WebKitWebProcess";

}  // namespace

OwnProcess OwnProcess::current() {
    // GLib names a program after its binary unless told otherwise, and the web engine passes
    // that name on to its processes.
    return {std::to_string(::getpid()), program_invocation_short_name};
}

bool OwnProcess::owns(const StreamOwner& owner) const {
    if (!process_id_.empty() && owner.process_id == process_id_) return true;
    return !application_name_.empty() && owner.process_binary == kWebProcessBinary &&
           owner.application_name == application_name_;
}

}  // namespace quorvel::platform::pulse
