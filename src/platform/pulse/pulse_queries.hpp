#pragma once
// The few questions we ask the sound server, each a request with a deadline. Call them
// under the connection's lock.

#include <pulse/sample.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/pulse_main_loop.hpp"
#include "util/result.hpp"

namespace quorvel::platform::pulse {

struct SourceInfo {
    std::string name;         // the server's identifier
    std::string description;  // the name people see
    bool is_monitor = false;  // records what an output sink plays
    pa_sample_spec sample{};
};

struct SinkInfo {
    std::uint32_t index = 0;  // the server's number, which its inputs name
    std::string name;
    std::string description;
    std::string monitor_source;
};

struct ServerDefaults {
    std::string source;
    std::string sink;
    std::string server;  // its own name: "pulseaudio", "PulseAudio (on PipeWire 0.3.65)"
};

Result<ServerDefaults> query_defaults(PulseMainLoop& loop);
// Every source in the server's order.
Result<std::vector<SourceInfo>> query_sources(PulseMainLoop& loop);
// Nothing when no source has that name.
Result<std::optional<SourceInfo>> query_source(PulseMainLoop& loop, const std::string& name);
// Every sink in the server's order.
Result<std::vector<SinkInfo>> query_sinks(PulseMainLoop& loop);

}  // namespace quorvel::platform::pulse
