#include "http_routes.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <boost/beast/http/field.hpp>
#include <boost/beast/version.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "stt_query.hpp"

namespace quorvel::devserver {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

Response respond(const Request& request, http::status status, std::string content_type,
                 std::string body) {
    Response response{status, request.version()};
    response.set(http::field::server, "quorvel-devserver");
    response.set(http::field::content_type, std::move(content_type));
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

Response respond_json(const Request& request, http::status status, const json& body) {
    return respond(request, status, "application/json", body.dump());
}

Response respond_error(const Request& request, http::status status, const std::string& text) {
    return respond_json(request, status, {{"error", text}});
}

// The page's files, by path. A fixed table: a request never names a file on disk.
struct PageFile {
    std::string_view path;
    std::string_view file;
    std::string_view content_type;
};
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

Response serve_page_file(const Request& request, const PageFile& page, const ServerState& state) {
    // Read on every request so that edits to the page show on reload.
    std::ifstream in(state.options.page_dir + "/" + std::string(page.file), std::ios::binary);
    if (!in) {
        spdlog::error("http: cannot read {}/{}", state.options.page_dir, page.file);
        return respond_error(request, http::status::internal_server_error,
                             "page file missing: " + std::string(page.file));
    }
    std::ostringstream body;
    body << in.rdbuf();
    Response response =
        respond(request, http::status::ok, std::string(page.content_type), std::move(body).str());
    response.set("Content-Security-Policy",
                 "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                 "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    return response;
}

bool parse_interview_id(std::string_view text, std::int64_t& id) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

Response analyze_chunk(const Request& request, ServerState& state) {
    // Both keys are checked, and the answer does not say which one was wrong.
    const bool authorized =
        bearer_matches(request[http::field::authorization], state.options.anon_key) &&
        bearer_matches(std::string("Bearer ") + std::string(request["x-internal-key"]),
                       state.options.internal_key);
    if (!authorized) {
        spdlog::warn("backend: refused an analyze-chunk request: wrong or missing keys");
        return respond_error(request, http::status::unauthorized, "Unauthorized");
    }
    const json body = json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("chunk") || !body["chunk"].is_object() ||
        !body.contains("interviewId") || !body["interviewId"].is_number_integer()) {
        return respond_error(request, http::status::bad_request,
                             "expected {\"chunk\": object, \"interviewId\": integer}");
    }
    const std::int64_t id = body["interviewId"].get<std::int64_t>();
    state.segments.add(id, body["chunk"]);
    spdlog::info("backend: segment recorded for interview {}", id);
    return respond_json(request, http::status::ok, {{"ok", true}});
}

Response list_segments(const Request& request, const ServerState& state) {
    auto url = boost::urls::parse_origin_form(request.target());
    std::int64_t id = 0;
    if (!url || !url->params().contains("interviewId") ||
        !parse_interview_id((*url->params().find("interviewId")).value, id)) {
        return respond_error(request, http::status::bad_request,
                             "interviewId must be a signed 64-bit integer");
    }
    return respond_json(request, http::status::ok,
                        {{"interviewId", id}, {"segments", state.segments.of(id)}});
}

// The development controls change what open streams see. Only this server's own page (or a
// client sending no Origin, such as a test) may use them: any other web page the browser
// shows could otherwise post to localhost.
bool same_origin(const Request& request) {
    const auto origin = request[http::field::origin];
    if (origin.empty()) return true;
    const auto host = request[http::field::host];
    return origin == "http://" + std::string(host);
}

Response notify_streams(const Request& request, ServerState& state, ProxyNotice::Kind kind,
                        const char* key) {
    if (!same_origin(request)) {
        return respond_error(request, http::status::forbidden, "cross-origin request refused");
    }
    const json body = json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains(key) || !body[key].is_string() ||
        body[key].get_ref<const std::string&>().empty()) {
        return respond_error(request, http::status::bad_request,
                             std::string("expected {\"") + key + "\": non-empty string}");
    }
    const std::size_t told = state.streams.broadcast({kind, body[key].get<std::string>()});
    return respond_json(request, http::status::ok, {{"streams", told}});
}

Response record_page_event(const Request& request, ServerState& state) {
    if (!same_origin(request)) {
        return respond_error(request, http::status::forbidden, "cross-origin request refused");
    }
    json body = json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
        return respond_error(request, http::status::bad_request,
                             "expected {\"event\": string, \"payload\": any}");
    }
    state.page.record(std::move(body));
    return respond_json(request, http::status::ok, {{"ok", true}});
}

}  // namespace

Response handle_http(const Request& request, ServerState& state) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = request.method();

    for (const PageFile& page : kPageFiles) {
        if (path == page.path) {
            if (method != http::verb::get) break;
            return serve_page_file(request, page, state);
        }
    }
    if (path == "/functions/v1/analyze-chunk" && method == http::verb::post) {
        return analyze_chunk(request, state);
    }
    if (path == "/dev/segments" && method == http::verb::get) return list_segments(request, state);
    if (path == "/dev/provider-switch" && method == http::verb::post) {
        return notify_streams(request, state, ProxyNotice::Kind::ProviderSwitch, "to");
    }
    if (path == "/dev/proxy-error" && method == http::verb::post) {
        return notify_streams(request, state, ProxyNotice::Kind::Error, "message");
    }
    if (path == "/dev/page-session" && method == http::verb::get) {
        return respond_json(request, http::status::ok, state.page.instructions());
    }
    if (path == "/dev/page-session/stop" && method == http::verb::post) {
        if (!same_origin(request)) {
            return respond_error(request, http::status::forbidden, "cross-origin request refused");
        }
        state.page.request_stop();
        return respond_json(request, http::status::ok, state.page.instructions());
    }
    if (path == "/dev/page-events" && method == http::verb::post) return record_page_event(request, state);
    if (path == "/dev/page-events" && method == http::verb::get) {
        return respond_json(request, http::status::ok, {{"events", state.page.events()}});
    }
    if (path == "/dev/health" && method == http::verb::get) {
        return respond_json(request, http::status::ok,
                            {{"ok", true}, {"streams", state.streams.size()}});
    }
    return respond_error(request, http::status::not_found, "no such resource");
}

}  // namespace quorvel::devserver
