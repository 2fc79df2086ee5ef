#pragma once
// The session settings the page passes to start_capture, and the decoding of its arguments.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quorvel::audio {

// What a setting the page leaves out falls back to, where the build decides it.
struct CaptureDefaults {
    // The built-in STT proxy endpoint, scheme and host only.
    std::string stt_proxy_url;
};

struct CaptureConfig {
    std::string authToken;
    std::string sttProxyUrl;
    std::string language;
    std::string provider;
    std::string model;
    std::string supabaseUrl;
    std::string supabaseAnonKey;
    std::string internalApiKey;
};

// Reads each setting by key: a string is taken as it is (empty included), anything else or a
// missing key gives the default, and a config that is not an object gives every default.
CaptureConfig read_capture_config(const nlohmann::json& config, const CaptureDefaults& defaults);

// Whether the microphone's stream goes through the echo canceller: "auto" (the default) when
// the output is not headphones and while something else plays, "on" always, "off" never.
enum class EchoMode { Auto, On, Off };

// The "echoCancellation" setting: missing or null is "auto"; any other value than the three
// names fails with a text that names them.
Result<EchoMode> read_echo_mode(const nlohmann::json& config);

const char* echo_mode_name(EchoMode mode);

// The arguments of start_capture, decoded in the order interviewId, config.
struct StartCaptureArgs {
    std::int64_t interview_id = 0;
    nlohmann::json config;
};

Result<StartCaptureArgs> decode_start_capture_args(const nlohmann::json& args);

}  // namespace quorvel::audio
