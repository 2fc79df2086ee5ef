/*
 * Parses one text message from the proxy under the size and depth limits, then lets its "type"
 * member pick what is logged, emitted and returned. Text that fails to parse, is no object or has
 * no string "type" gives an empty result without a log line or event. No state is kept between
 * calls.
 */
#include "stream/messages.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "stream/transcript_payload.hpp"
#include "util/untrusted_json.hpp"

namespace quorvel::stream {

namespace {

// A missing member and one of another type, such as a number or null, both give `fallback`.
std::string string_member(const nlohmann::json& message, const char* key, const char* fallback) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<nlohmann::json> final_transcript(const nlohmann::json& message, audio::Speaker speaker,
                                               platform::AppHandle& app) {
    auto is_final = message.find("is_final");
    // The type is tested before get<bool>(), which throws on a non-boolean; "is_final": 1
    // therefore counts as not final.
    if (is_final == message.end() || !is_final->is_boolean() || !is_final->get<bool>()) return std::nullopt;
    std::string text = string_member(message, "text", "");
    if (text.empty()) return std::nullopt;
    auto payload = transcript_payload(message, text, speaker, std::chrono::system_clock::now());
    // The emitted and the returned payload are one value, built from a single clock reading.
    app.emit("transcript", payload);
    return payload;
}

}  // namespace

std::optional<nlohmann::json> parse_proxy_message(std::string_view text) {
    auto parsed = json::parse_untrusted(text, {kMaxMessageBytes, kMaxMessageDepth});
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

HandledMessage handle_proxy_message(std::string_view text, audio::Speaker speaker, platform::AppHandle& app) {
    auto message = parse_proxy_message(text);
    if (!message || !message->is_object()) return {};
    auto type_member = message->find("type");
    if (type_member == message->end() || !type_member->is_string()) return {};
    // Refers into `message`, which must stay unmoved while `type` is compared.
    const auto& type = type_member->get_ref<const std::string&>();
    auto& log = logging::audio();

    if (type == "transcript") return {final_transcript(*message, speaker, app)};
    if (type == "provider_switch") {
        // The level test spares the lookups and string copies when the line would be dropped.
        if (log.should_log(spdlog::level::warn)) {
            log.warn("STT provider failover: {} \u2192 {}", string_member(*message, "from", "?"),
                     string_member(*message, "to", "?"));
        }
        app.emit("provider-switch", *message);
    } else if (type == "error") {
        if (log.should_log(spdlog::level::err)) {
            log.error("STT proxy error: {}", string_member(*message, "message", "unknown"));
        }
        app.emit("capture-error", *message);
        // The sole branch that sets `error`; the receive task uses it to judge a Close that
        // follows directly.
        return {std::nullopt, true};
    } else if (type == "connected") {
        if (log.should_log(spdlog::level::info)) {
            log.info("STT proxy confirmed connection: provider={}", string_member(*message, "provider", "?"));
        }
    }
    return {};
}

}  // namespace quorvel::stream
