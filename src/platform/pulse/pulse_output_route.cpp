/*
 * Asks the sound server for its default sink and judges from the sink's properties whether it is
 * headphones or speakers. Each call to `default_output` makes a connection of its own and drops it
 * on return, so nothing is cached and a changed default is seen by the next call. It first asks
 * for the default's name, then for that sink's details, which `on_sink` copies out on the event
 * thread. `classify_output` then decides from plain values, with no server involved.
 */
#include "platform/pulse/pulse_output_route.hpp"

#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <optional>

#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_queries.hpp"

namespace quorvel::platform::pulse {

namespace {

struct SinkRoute {
    std::string description;
    int port_type = -1;
    std::string form_factor;
};

// Called with the sink, then once more with a non-zero `eol` to end the reply. `info` is valid
// only during the call, so the strings are copied; with no sink found, the optional stays empty.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* out = static_cast<std::optional<SinkRoute>*>(data);
    if (eol != 0 || !info || out->has_value()) return;
    SinkRoute route;
    route.description = info->description ? info->description : (info->name ? info->name : "");
    if (info->active_port) route.port_type = static_cast<int>(info->active_port->type);
    if (const char* form = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR)) route.form_factor = form;
    out->emplace(std::move(route));
}

const char* port_type_name(int type) {
    switch (type) {
        case PA_DEVICE_PORT_TYPE_HEADPHONES:
            return "headphones";
        case PA_DEVICE_PORT_TYPE_HEADSET:
            return "headset";
        case PA_DEVICE_PORT_TYPE_EARPIECE:
            return "earpiece";
        case PA_DEVICE_PORT_TYPE_SPEAKER:
            return "speaker";
        // Types that don't settle the question give null, which sends `classify_output` on to the
        // form factor.
        default:
            return nullptr;
    }
}

class PulseOutputRoute final : public OutputRouteProbe {
public:
    Result<OutputRoute> default_output() override {
        auto loop = PulseMainLoop::connect();
        if (!loop) return loop.failure();
        auto guard = (*loop)->lock();
        auto defaults = query_defaults(**loop);
        if (!defaults) return defaults.failure();
        if (defaults->sink.empty()) return fail("the sound server has no default output");
        std::optional<SinkRoute> sink;
        auto done = (*loop)->finish(
            pa_context_get_sink_info_by_name((*loop)->context(), defaults->sink.c_str(), on_sink, &sink),
            "asking the sound server about " + defaults->sink);
        if (!done) return done.failure();
        // The default can vanish between the two requests; the second then finishes without
        // filling `sink`.
        if (!sink) return fail("the sound server no longer has the output " + defaults->sink);
        return classify_output(sink->description, sink->port_type, sink->form_factor);
    }
};

}  // namespace

OutputRoute classify_output(const std::string& device, int port_type, const std::string& form_factor) {
    // The port says what is plugged in now; the form factor what the whole device is.
    if (const char* name = port_type_name(port_type)) {
        const bool worn = port_type != PA_DEVICE_PORT_TYPE_SPEAKER;
        return {worn ? OutputKind::Headphones : OutputKind::Speakers, device, std::string("port type ") + name};
    }
    if (form_factor == "headphone" || form_factor == "headset") {
        return {OutputKind::Headphones, device, "form factor " + form_factor};
    }
    // Any other stated form factor counts as speakers; only an empty one, with no telling port
    // type, leaves the kind Unknown.
    if (!form_factor.empty()) return {OutputKind::Speakers, device, "form factor " + form_factor};
    return {OutputKind::Unknown, device, "no port type or form factor"};
}

OutputRouteProbePtr pulse_output_route() { return std::make_shared<PulseOutputRoute>(); }

}  // namespace quorvel::platform::pulse
