#pragma once
// Where the computer's sound goes: whether the output in use is one only its wearer hears
// (headphones, a headset), in which case nothing it plays can reach the microphone.

#include <memory>
#include <string>

#include "util/result.hpp"

namespace quorvel::platform {

enum class OutputKind { Speakers, Headphones, Unknown };

struct OutputRoute {
    OutputKind kind = OutputKind::Unknown;
    std::string device;  // the name people see
    std::string reason;  // what the sound server said that decided the kind ("port type headphones")
};

class OutputRouteProbe {
public:
    virtual ~OutputRouteProbe() = default;
    // The default output as the sound server describes it now. May block: callers run it off
    // the event loop.
    virtual Result<OutputRoute> default_output() = 0;
};

using OutputRouteProbePtr = std::shared_ptr<OutputRouteProbe>;

}  // namespace quorvel::platform
