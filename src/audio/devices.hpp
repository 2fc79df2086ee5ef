#pragma once
// The two queries of the capture side: input devices with their default format, and status.

#include <nlohmann/json.hpp>

#include "platform/audio_host.hpp"
#include "util/result.hpp"

namespace quorvel::audio {

// [{"channels", "name", "sampleRate"}] in the host's order; fails only when enumeration fails.
Result<nlohmann::json> list_devices(const platform::AudioHostFactory& hosts);

// {"isRecording": bool}
nlohmann::json get_status();

}  // namespace quorvel::audio
