/*
 * Decides whether a stream request is acceptable before any audio is decoded. The query is
 * collected into a map first, with duplicates and gaps refused, so that the later checks can look
 * up each key without testing for it. Fixed format values are compared next, then the free-form
 * names and the language. The token check is separate and needs no query.
 */
#include "stt_query.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <boost/url/parse.hpp>

namespace quorvel::devserver {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool is_name(std::string_view v) {
    return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), is_name_char);
}

// Language tags such as "en", "en-US" or "en-GB": letters, then optional "-" parts.
bool is_language_tag(std::string_view v) {
    if (v.size() < 2 || v.size() > 35) return false;
    // True at the start and after each "-", where a letter or digit must follow. This refuses
    // "-en", "en--US" and, through the final return, "en-".
    bool part_start = true;
    for (char c : v) {
        if (c == '-') {
            if (part_start) return false;
            part_start = true;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
        part_start = false;
    }
    return !part_start;
}

bool is_english(std::string_view tag) {
    // The third character must be a "-" if there is one: "EN-gb" passes, while "eng" does not.
    return tag.size() >= 2 && (tag[0] == 'e' || tag[0] == 'E') && (tag[1] == 'n' || tag[1] == 'N') &&
           (tag.size() == 2 || tag[2] == '-');
}

}  // namespace

Result<SttQuery> parse_stt_query(std::string_view target) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return fail("malformed request target");

    constexpr std::array<std::string_view, 6> kKeys = {"provider", "language",    "model",
                                                       "channels", "sample_rate", "encoding"};
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& param : url->params()) {
        // Keys outside the list are skipped, so a client may send extra ones.
        if (std::find(kKeys.begin(), kKeys.end(), param.key) == kKeys.end()) continue;
        // This catches "model" without an equals sign; "model=" has an empty value and is refused
        // later by is_name.
        if (!param.has_value) return fail("query parameter '" + param.key + "' has no value");
        // emplace leaves an existing entry alone and reports false, which is how a repeated key
        // shows.
        if (!values.emplace(param.key, param.value).second) {
            return fail("query parameter '" + param.key + "' is given more than once");
        }
    }
    for (std::string_view key : kKeys) {
        if (!values.contains(key)) return fail("missing query parameter '" + std::string(key) + "'");
    }

    auto expect = [&](std::string_view key, std::string_view wanted) -> std::optional<Error> {
        const std::string& got = values.find(key)->second;
        // The comparison is on text, not on numbers: "016000" is not "16000".
        if (got == wanted) return std::nullopt;
        return fail("unsupported " + std::string(key) + " '" + got + "': this proxy takes " + std::string(wanted));
    };
    if (auto e = expect("channels", "1")) return *e;
    if (auto e = expect("sample_rate", "16000")) return *e;
    if (auto e = expect("encoding", "linear16")) return *e;

    SttQuery query{values["provider"], values["language"], values["model"]};
    if (!is_name(query.provider)) return fail("malformed provider '" + query.provider + "'");
    if (!is_name(query.model)) return fail("malformed model '" + query.model + "'");
    // The shape is checked before the language itself, so "en-" is reported as malformed and "de"
    // as unsupported.
    if (!is_language_tag(query.language)) {
        return fail("malformed language '" + query.language + "'");
    }
    if (!is_english(query.language)) {
        return fail("unsupported language '" + query.language + "': the development recognizer knows English only");
    }
    return query;
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "Bearer ";
    // An empty token matches nothing, and refusing it here also keeps the modulo below from
    // dividing by zero.
    if (token.empty() || !authorization.starts_with(kScheme)) return false;
    const std::string_view given = authorization.substr(kScheme.size());
    // A length mismatch must be recorded up front because the loop wraps around the token: with
    // token "ab", a given "abab" would show no differing byte.
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
    }
    return diff == 0;
}

}  // namespace quorvel::devserver
