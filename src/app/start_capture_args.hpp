#pragma once
// The page's arguments to start_capture, turned into the typed request the capture domain
// takes. Every refusal names the argument and the command, as the page shows it.

#include <nlohmann/json.hpp>

#include "audio/capture_config.hpp"
#include "util/result.hpp"

namespace quorvel::app {

// Reads each setting by key: a string is taken as it is (empty included), anything else or a
// missing key gives the default, and a config that is not an object gives every default.
audio::CaptureConfig read_capture_config(const nlohmann::json& config, const audio::CaptureDefaults& defaults);

// The "echoCancellation" setting: missing or null is "auto"; any other value than the three
// names fails with a text that names them.
Result<audio::EchoMode> read_echo_mode(const nlohmann::json& config);

// Decoded in the order interviewId, config, then the config's echo setting; the config's
// strings never fail.
Result<audio::CaptureRequest> decode_start_capture_args(const nlohmann::json& args,
                                                        const audio::CaptureDefaults& defaults);

}  // namespace quorvel::app
