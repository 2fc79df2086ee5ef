// A proxy's text message, through everything the receive task does with it: parsing, the log
// lines (formatted as the log file would have them), the events and the forwarding body.

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "fuzz_input.hpp"
#include "logging/log.hpp"
#include "stream/messages.hpp"

namespace {

using namespace quorvel;

// The shell serialises every payload it hands to the page; so does this one.
class SerialisingApp final : public platform::AppHandle {
public:
    void emit(std::string_view, const nlohmann::json& payload) override {
        last_size = payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).size();
    }
    std::size_t last_size = 0;
};

std::ostringstream& log_text() {
    static auto* text = [] {
        auto* out = new std::ostringstream;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(*out);
        sink->set_formatter(logging::make_line_formatter());
        logging::set_sinks({sink});
        return out;
    }();
    return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::select(data, size);
    auto speaker = input.selector % 2 ? audio::kCandidate : audio::kInterviewer;
    log_text().str({});
    SerialisingApp app;
    auto handled = stream::handle_proxy_message(input.text, speaker, app);
    // The forwarding body carries the payload again.
    if (handled.forward) app.emit("forward", nlohmann::json{{"chunk", *handled.forward}, {"interviewId", 42}});
    return 0;
}
