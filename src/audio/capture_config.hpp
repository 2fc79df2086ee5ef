#pragma once
// The settings of a capture session, as typed values: the app layer decodes them from the
// page's call, the capture domain and the streams read them.

#include <cstdint>
#include <string>

namespace quorvel::audio {

// What a setting the page leaves out falls back to, where the build decides it.
struct CaptureDefaults {
    // The built-in STT proxy endpoint, scheme and host only.
    std::string stt_proxy_url;
};

// The strings are the page's own, passed on to the proxy and the backend; a default-built
// config holds every default but the proxy's, which the build decides.
struct CaptureConfig {
    std::string authToken;
    std::string sttProxyUrl;
    std::string language = "en";
    std::string provider = "deepgram";
    std::string model = "nova-3";
    std::string supabaseUrl;
    std::string supabaseAnonKey;
    std::string internalApiKey;
};

// Whether the microphone's stream goes through the echo canceller: "auto" (the default) when
// the output is not headphones and while something else plays, "on" always, "off" never.
enum class EchoMode { Auto, On, Off };

const char* echo_mode_name(EchoMode mode);

// What one start of a session is asked for.
struct CaptureRequest {
    std::int64_t interview_id = 0;
    CaptureConfig config;
    EchoMode echo_mode = EchoMode::Auto;
};

}  // namespace quorvel::audio
