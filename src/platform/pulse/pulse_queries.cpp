/*
 * Wraps the server's introspection requests as blocking queries that return plain copied values.
 * Each query passes a callback the address of a reply object in its own frame and then sleeps in
 * `finish`, which returns only once the request is done or cancelled, so the callback cannot write
 * to a dead frame. The caller must hold the loop's lock, as for every libpulse call on the
 * connection.
 */
#include "platform/pulse/pulse_queries.hpp"

#include <pulse/introspect.h>

namespace quorvel::platform::pulse {

namespace {

// Constructing a std::string from null is undefined, so a field the server leaves out becomes an
// empty string.
std::string text(const char* value) { return value ? value : ""; }

// A source that monitors no sink carries PA_INVALID_INDEX there; any other index marks it as a
// monitor.
SourceInfo to_source(const pa_source_info& info) {
    return {text(info.name), text(info.description), info.monitor_of_sink != PA_INVALID_INDEX, info.sample_spec};
}

// Collects a list reply; the callbacks run on the loop's thread while the caller waits.
template <class T>
struct Collected {
    std::vector<T> items;
};

// Runs once per source and then once with a non-zero `eol` and no item, which adds nothing. The
// same callback serves the full list and the lookup by name.
void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* out = static_cast<Collected<SourceInfo>*>(data);
    if (eol == 0 && info) out->items.push_back(to_source(*info));
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* out = static_cast<Collected<SinkInfo>*>(data);
    if (eol == 0 && info)
        out->items.push_back({info->index, text(info->name), text(info->description), text(info->monitor_source_name)});
}

struct DefaultsReply {
    ServerDefaults defaults;
    bool answered = false;
};

// This reply is a single call without an `eol`; null means that the server gave no information,
// and `answered` stays false to tell that from defaults that are merely empty.
void on_server(pa_context*, const pa_server_info* info, void* data) {
    auto* out = static_cast<DefaultsReply*>(data);
    if (!info) return;
    out->defaults = {text(info->default_source_name), text(info->default_sink_name), text(info->server_name)};
    out->answered = true;
}

}  // namespace

Result<ServerDefaults> query_defaults(PulseMainLoop& loop) {
    DefaultsReply reply;
    auto done = loop.finish(pa_context_get_server_info(loop.context(), on_server, &reply),
                            "asking the sound server for its defaults");
    if (!done) return done.failure();
    if (!reply.answered) return fail("the sound server did not describe itself");
    return reply.defaults;
}

Result<std::vector<SourceInfo>> query_sources(PulseMainLoop& loop) {
    Collected<SourceInfo> out;
    auto done = loop.finish(pa_context_get_source_info_list(loop.context(), on_source, &out),
                            "listing the sound server's sources");
    if (!done) return done.failure();
    // The move is explicit because a member of a local is not moved from implicitly; without it
    // the whole list would be copied.
    return std::move(out.items);
}

Result<std::optional<SourceInfo>> query_source(PulseMainLoop& loop, const std::string& name) {
    Collected<SourceInfo> out;
    auto done = loop.finish(pa_context_get_source_info_by_name(loop.context(), name.c_str(), on_source, &out),
                            "asking the sound server about " + name);
    // An unknown name ends the request with an empty reply.
    if (!done) return done.failure();
    // An empty optional is a success meaning that no such source exists, distinct from the failure
    // returned when the request itself fails.
    if (out.items.empty()) return std::optional<SourceInfo>{};
    return std::optional<SourceInfo>{out.items.front()};
}

Result<std::vector<SinkInfo>> query_sinks(PulseMainLoop& loop) {
    Collected<SinkInfo> out;
    auto done =
        loop.finish(pa_context_get_sink_info_list(loop.context(), on_sink, &out), "listing the sound server's sinks");
    if (!done) return done.failure();
    return std::move(out.items);
}

}  // namespace quorvel::platform::pulse
