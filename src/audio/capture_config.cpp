#include "audio/capture_config.hpp"

#include <limits>

namespace quorvel::audio {

namespace {

std::string setting(const nlohmann::json& config, const char* key, std::string fallback) {
    if (!config.is_object()) return fallback;
    auto found = config.find(key);
    if (found == config.end() || !found->is_string()) return fallback;
    return found->get<std::string>();
}

std::string invalid_args(const char* key, const std::string& why) {
    return std::string("invalid args `") + key + "` for command `start_capture`: " + why;
}

}  // namespace

CaptureConfig read_capture_config(const nlohmann::json& config, const CaptureDefaults& defaults) {
    CaptureConfig out;
    out.authToken = setting(config, "authToken", "");
    out.sttProxyUrl = setting(config, "sttProxyUrl", defaults.stt_proxy_url);
    out.language = setting(config, "language", "en");
    out.provider = setting(config, "provider", "deepgram");
    out.model = setting(config, "model", "nova-3");
    out.supabaseUrl = setting(config, "supabaseUrl", "");
    out.supabaseAnonKey = setting(config, "supabaseAnonKey", "");
    out.internalApiKey = setting(config, "internalApiKey", "");
    return out;
}

Result<EchoMode> read_echo_mode(const nlohmann::json& config) {
    if (!config.is_object()) return EchoMode::Auto;
    auto found = config.find("echoCancellation");
    if (found == config.end() || found->is_null()) return EchoMode::Auto;
    if (found->is_string()) {
        const auto& value = found->get_ref<const std::string&>();
        for (auto mode : {EchoMode::Auto, EchoMode::On, EchoMode::Off}) {
            if (value == echo_mode_name(mode)) return mode;
        }
    }
    // The value is the page's: shown as JSON, cut short, so the text stays one short line.
    auto shown = found->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    return fail(invalid_args("config.echoCancellation",
                             "unknown value " + shown + ", expected one of \"auto\", \"on\", \"off\""));
}

const char* echo_mode_name(EchoMode mode) {
    switch (mode) {
        case EchoMode::On:
            return "on";
        case EchoMode::Off:
            return "off";
        case EchoMode::Auto:
            break;
    }
    return "auto";
}

Result<StartCaptureArgs> decode_start_capture_args(const nlohmann::json& args) {
    static const std::string kRange = "expected an integer from -9223372036854775808 to 9223372036854775807";
    if (!args.is_object()) return fail("invalid args for command `start_capture`: expected an object");

    StartCaptureArgs out;
    auto id = args.find("interviewId");
    if (id == args.end()) {
        return fail(
            "invalid args `interviewId` for command `start_capture`: command start_capture "
            "missing required key interviewId");
    }
    if (id->is_number_integer() && !id->is_number_unsigned()) {
        out.interview_id = id->get<std::int64_t>();
    } else if (id->is_number_unsigned()) {
        auto value = id->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(
                invalid_args("interviewId", "integer " + std::to_string(value) + " is out of range, " + kRange));
        }
        out.interview_id = static_cast<std::int64_t>(value);
    } else {
        return fail(invalid_args("interviewId",
                                 "invalid type: " + std::string(id->type_name()) + " " + id->dump() + ", " + kRange));
    }

    auto config = args.find("config");
    if (config == args.end()) {
        return fail(
            "invalid args `config` for command `start_capture`: command start_capture "
            "missing required key config");
    }
    out.config = *config;
    return out;
}

}  // namespace quorvel::audio
