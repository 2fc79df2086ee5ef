/*
 * Turns one parsed HTTP request into one response. handle_http checks the Host first, cuts the
 * query off the path, then tries the page table, the analysis endpoint and the /dev/ prefix, whose
 * routes must also pass the origin check. Handlers that take a body check its size, then parse it,
 * and touch the shared ServerState last, so a refused request leaves the stores and streams
 * unchanged. Every response is built through respond, which gives them all the same base headers.
 */
#include "http_routes.hpp"

#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/version.hpp>
#include <nlohmann/json.hpp>

#include "host_rule.hpp"
#include "request_bodies.hpp"
#include "stt_query.hpp"

namespace quorvel::devserver {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Takes the HTTP version and the keep-alive choice from the request, so the connection goes on or
// closes as the client asked. "no-store" keeps the browser from showing an old page or old session
// data.
Response respond(const Request& request, http::status status, std::string content_type, std::string body) {
    Response response{status, request.version()};
    response.set(http::field::server, "quorvel-devserver");
    response.set(http::field::content_type, std::move(content_type));
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Must come after the body is set: it derives Content-Length from the body's size.
    response.prepare_payload();
    return response;
}

Response respond_json(const Request& request, http::status status, const json& body) {
    return respond(request, status, "application/json", body.dump());
}

// The one shape of every error here: a JSON object with a single "error" text.
Response respond_error(const Request& request, http::status status, const std::string& text) {
    return respond_json(request, status, {{"error", text}});
}

// The page's files, by path. A fixed table: a request never names a file on disk.
struct PageFile {
    std::string_view path;
    std::string_view file;
    std::string_view content_type;
};
// Paths are compared whole and case-sensitively, and "/" and "/index.html" share one file. A new
// page file needs its own row before it can be served.
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
};

Response serve_page_file(const Request& request, const PageFile& page, const ServerState& state) {
    // Read on every request so that edits to the page show on reload.
    std::ifstream in(state.options.page_dir + "/" + std::string(page.file), std::ios::binary);
    // The row exists but its file cannot be opened, which points to a wrong page folder rather
    // than a wrong request: hence 500 and a log line, not 404. The folder goes to the log, while
    // the client sees just the file name.
    if (!in) {
        spdlog::error("http: cannot read {}/{}", state.options.page_dir, page.file);
        return respond_error(request, http::status::internal_server_error,
                             "page file missing: " + std::string(page.file));
    }
    std::ostringstream body;
    body << in.rdbuf();
    Response response = respond(request, http::status::ok, std::string(page.content_type), std::move(body).str());
    // The policy applies to the page files alone. It limits scripts, styles and connections to
    // this server, so an inline script or a resource from another host would not load in the page.
    response.set("Content-Security-Policy",
                 "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                 "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    return response;
}

// The keys come first, so a caller without them learns nothing about the size limit or the body
// format.
Response analyze_chunk(const Request& request, ServerState& state) {
    // Both keys are checked, and the answer does not say which one was wrong.
    const bool authorized =
        bearer_matches(request[http::field::authorization], state.options.anon_key) &&
        bearer_matches(std::string("Bearer ") + std::string(request["x-internal-key"]), state.options.internal_key);
    if (!authorized) {
        spdlog::warn("backend: refused an analyze-chunk request: wrong or missing keys");
        return respond_error(request, http::status::unauthorized, "Unauthorized");
    }
    if (request.body().size() > kDataBodyLimit) return too_large(request, kDataBodyLimit);
    auto parsed = parse_analyze_chunk(request.body());
    if (!parsed) return respond_error(request, http::status::bad_request, parsed.error());
    // Copied out before the chunk is moved from `parsed`, as the id is needed again for the log
    // line.
    const std::int64_t id = parsed->interview_id;
    // The size of the request body is what the segment is charged in the store. A result above
    // zero means older segments gave way; the new request is still answered with ok.
    if (state.segments.add(id, std::move(parsed->chunk), request.body().size()) > 0) {
        spdlog::warn("backend: segment store full; the oldest segments were dropped");
    }
    spdlog::info("backend: segment recorded for interview {}", id);
    return respond_json(request, http::status::ok, {{"ok", true}});
}

Response list_segments(const Request& request, const ServerState& state) {
    // Gets the full target, since the id is in the query that handle_http cut off `path`.
    auto id = parse_segments_query(request.target());
    if (!id) return respond_error(request, http::status::bad_request, id.error());
    return respond_json(request, http::status::ok, {{"interviewId", *id}, {"segments", state.segments.of(*id)}});
}

// Shared by both notice routes: `key` names the body field that holds the value, "to" for a
// provider switch and "message" for an error, and `kind` tells the streams which one it is.
Response notify_streams(const Request& request, ServerState& state, ProxyNotice::Kind kind, std::string_view key) {
    if (request.body().size() > kControlBodyLimit) return too_large(request, kControlBodyLimit);
    auto value = parse_control_body(request.body(), key);
    if (!value) return respond_error(request, http::status::bad_request, value.error());
    // The count is of streams told, not of streams that have acted on it; with no stream open the
    // answer is 0 and still 200.
    const std::size_t told = state.streams.broadcast({kind, std::move(value).value()});
    return respond_json(request, http::status::ok, {{"streams", told}});
}

Response record_page_event(const Request& request, ServerState& state) {
    if (request.body().size() > kDataBodyLimit) return too_large(request, kDataBodyLimit);
    auto event = parse_page_event(request.body());
    if (!event) return respond_error(request, http::status::bad_request, event.error());
    // Making room for a new event is no failure for the page, so the loss is logged and the answer
    // stays ok.
    if (state.page.record(std::move(event).value(), request.body().size()) > 0) {
        spdlog::warn("page: event store full; the oldest events were dropped");
    }
    return respond_json(request, http::status::ok, {{"ok", true}});
}

// The development routes, all behind the origin rule: they change what open streams see or
// tell what a session showed, which no other web page the browser shows may do or read.
Response handle_dev_route(const Request& request, std::string_view path, ServerState& state) {
    // Each route needs both its path and its method. A known path with another method, such as
    // POST /dev/health, falls through to the 404 at the end.
    const auto method = request.method();
    const bool get = method == http::verb::get;
    const bool post = method == http::verb::post;
    if (path == "/dev/segments" && get) return list_segments(request, state);
    if (path == "/dev/provider-switch" && post) {
        return notify_streams(request, state, ProxyNotice::Kind::ProviderSwitch, "to");
    }
    if (path == "/dev/proxy-error" && post) {
        return notify_streams(request, state, ProxyNotice::Kind::Error, "message");
    }
    if (path == "/dev/page-session" && get) return respond_json(request, http::status::ok, state.page.instructions());
    if (path == "/dev/page-session/stop" && post) {
        // The flag stays set once raised, so repeating the request changes nothing. The answer is
        // the updated instructions, the same JSON that GET /dev/page-session gives.
        state.page.request_stop();
        return respond_json(request, http::status::ok, state.page.instructions());
    }
    if (path == "/dev/page-events" && post) return record_page_event(request, state);
    if (path == "/dev/page-events" && get) {
        return respond_json(request, http::status::ok, {{"events", state.page.events()}});
    }
    if (path == "/dev/health" && get) {
        return respond_json(request, http::status::ok, {{"ok", true}, {"streams", state.streams.size()}});
    }
    return respond_error(request, http::status::not_found, "no such resource");
}

}  // namespace

Response too_large(const Request& request, std::size_t limit) {
    return respond_error(request, http::status::payload_too_large,
                         "request body larger than " + std::to_string(limit) + " bytes");
}

bool is_own_host(const Request& request, const ServerState& state) {
    // The port is read from the state for each request, not from the options, where it may be 0
    // for "any free port".
    return is_own_host(request[http::field::host], state.port.load());
}

Response handle_http(const Request& request, ServerState& state) {
    // Runs before any routing. The origin check further down relies on it, because it compares
    // Origin with this same Host value.
    if (!is_own_host(request, state)) {
        spdlog::warn("http: refused a request for another host");
        return respond_error(request, http::status::misdirected_request,
                             "this server answers only for localhost, 127.0.0.1 and [::1] on its own port");
    }
    const std::string_view target = request.target();
    // "/app.js?v=2" gives "/app.js". Without a '?' find returns npos, and substr then keeps the
    // whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = request.method();

    for (const PageFile& page : kPageFiles) {
        if (path == page.path) {
            // Leaves the loop for the routes below, none of which matches a page path, so POST /
            // ends as 404.
            if (method != http::verb::get) break;
            return serve_page_file(request, page, state);
        }
    }
    if (path == "/functions/v1/analyze-chunk" && method == http::verb::post) {
        return analyze_chunk(request, state);
    }
    if (path.starts_with("/dev/")) {
        if (!is_own_origin(request[http::field::origin], request[http::field::host])) {
            return respond_error(request, http::status::forbidden, "cross-origin request refused");
        }
        return handle_dev_route(request, path, state);
    }
    return respond_error(request, http::status::not_found, "no such resource");
}

}  // namespace quorvel::devserver
