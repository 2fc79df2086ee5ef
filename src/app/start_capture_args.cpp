/*
 * Turns the page's JSON into a CaptureRequest, stopping at the first refusal. The plain settings
 * are read last because they cannot fail. The two kinds of setting treat bad input differently: a
 * number as "language" is ignored, while a number as "echoCancellation" is refused.
 */
#include "app/start_capture_args.hpp"

#include <limits>

namespace quorvel::app {

using audio::EchoMode;

namespace {

void read_setting(const nlohmann::json& config, const char* key, std::string& out) {
    auto found = config.find(key);
    // Written only for a string, so the default that out already holds survives a missing key,
    // null or a number.
    if (found != config.end() && found->is_string()) out = found->get<std::string>();
}

std::string invalid_args(const char* key, const std::string& why) {
    return std::string("invalid args `") + key + "` for command `start_capture`: " + why;
}

}  // namespace

audio::CaptureConfig read_capture_config(const nlohmann::json& config, const audio::CaptureDefaults& defaults) {
    audio::CaptureConfig out;
    // Set before the object check, so that a config of null still gets the build's proxy address.
    out.sttProxyUrl = defaults.stt_proxy_url;
    if (!config.is_object()) return out;
    read_setting(config, "authToken", out.authToken);
    read_setting(config, "sttProxyUrl", out.sttProxyUrl);
    read_setting(config, "language", out.language);
    read_setting(config, "provider", out.provider);
    read_setting(config, "model", out.model);
    read_setting(config, "supabaseUrl", out.supabaseUrl);
    read_setting(config, "supabaseAnonKey", out.supabaseAnonKey);
    read_setting(config, "internalApiKey", out.internalApiKey);
    return out;
}

Result<EchoMode> read_echo_mode(const nlohmann::json& config) {
    if (!config.is_object()) return EchoMode::Auto;
    auto found = config.find("echoCancellation");
    if (found == config.end() || found->is_null()) return EchoMode::Auto;
    if (found->is_string()) {
        const auto& value = found->get_ref<const std::string&>();
        for (auto mode : {EchoMode::Auto, EchoMode::On, EchoMode::Off}) {
            if (value == audio::echo_mode_name(mode)) return mode;
        }
    }
    // The value is the page's: shown as JSON, cut short, so the text stays one short line.
    auto shown = found->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // The dump is ASCII, with other characters escaped, so cutting at 40 bytes cannot split a
    // UTF-8 sequence. A string of 50 plain letters dumps to 52 characters with its quotes and is
    // shown as 43, dots included.
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    return fail(invalid_args("config.echoCancellation",
                             "unknown value " + shown + ", expected one of \"auto\", \"on\", \"off\""));
}

Result<audio::CaptureRequest> decode_start_capture_args(const nlohmann::json& args,
                                                        const audio::CaptureDefaults& defaults) {
    static const std::string kRange = "expected an integer from -9223372036854775808 to 9223372036854775807";
    if (!args.is_object()) return fail("invalid args for command `start_capture`: expected an object");

    audio::CaptureRequest out;
    auto id = args.find("interviewId");
    if (id == args.end()) {
        return fail(
            "invalid args `interviewId` for command `start_capture`: command start_capture "
            "missing required key interviewId");
    }
    // is_number_integer is true for unsigned values as well, so they are excluded here and get the
    // range check below; a parsed -5 takes this branch.
    if (id->is_number_integer() && !id->is_number_unsigned()) {
        out.interview_id = id->get<std::int64_t>();
    } else if (id->is_number_unsigned()) {
        auto value = id->get<std::uint64_t>();
        // 9223372036854775807 passes; 9223372036854775808 would not fit the signed id, so it is
        // refused.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(
                invalid_args("interviewId", "integer " + std::to_string(value) + " is out of range, " + kRange));
        }
        out.interview_id = static_cast<std::int64_t>(value);
    } else {
        // Strings, null and fractions land here, and so does 1.0, which is parsed as a
        // floating-point number.
        return fail(invalid_args("interviewId",
                                 "invalid type: " + std::string(id->type_name()) + " " + id->dump() + ", " + kRange));
    }

    auto config = args.find("config");
    // Only a missing key is refused here: a config of null passes both readers and yields the
    // defaults.
    if (config == args.end()) {
        return fail(
            "invalid args `config` for command `start_capture`: command start_capture "
            "missing required key config");
    }
    auto echo_mode = read_echo_mode(*config);
    if (!echo_mode) return echo_mode.failure();
    out.echo_mode = *echo_mode;
    out.config = read_capture_config(*config, defaults);
    return out;
}

}  // namespace quorvel::app
