// quorvel-headless: the capture and streaming core without a window. Each line on standard
// input is a call, each reply and event a line on standard output, log records go to
// standard error. End of input, or standard output closing, stops a running session and exits
// with status 0.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <spdlog/sinks/stdout_sinks.h>

#include "app/dispatcher.hpp"
#include "audio/capture_session.hpp"
#include "headless/json_lines.hpp"
#include "headless/line_reader.hpp"
#include "headless/options.hpp"
#include "logging/log.hpp"
#include "platform/wakeup.hpp"
#include "runtime/runtime.hpp"
#include "util/untrusted_json.hpp"

using namespace quorvel;

namespace {

constexpr std::chrono::seconds kAnswerWait{15};
constexpr std::chrono::seconds kStoppedWait{2};

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away shows as a failed write, which ends the session like end of input.
    std::signal(SIGPIPE, SIG_IGN);
    auto options = headless::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quorvel-headless: %s\n\n%s", options.error().c_str(), headless::kUsage);
        return 2;
    }
    if (options->help) {
        std::fputs(headless::kUsage, stdout);
        return 0;
    }

    auto log_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    log_sink->set_formatter(logging::make_line_formatter());
    logging::set_sinks({log_sink});

    runtime::Runtime runtime;
    auto backends = headless::make_backends(*options);
    if (!backends) {
        std::fprintf(stderr, "quorvel-headless: %s\n", backends.error().c_str());
        return 2;
    }
    audio::CaptureDeps deps = std::move(backends.value());
    deps.runtime = &runtime;

    auto output_closed = platform::Wakeup::create();
    if (!output_closed) {
        std::fprintf(stderr, "quorvel-headless: %s\n", output_closed.error().c_str());
        return 2;
    }
    headless::LineWriter writer(std::cout, [stop = output_closed.value()] {
        logging::target("app_lib::headless").info("standard output closed: ending the session");
        stop->signal();
    });
    auto app = std::make_shared<headless::LineApp>(writer);
    app::CommandDispatcher dispatcher(deps);
    auto pending = std::make_shared<headless::PendingCalls>();

    headless::LineReader reader(STDIN_FILENO, headless::kMaxLineBytes, output_closed.value());
    const std::string too_long = headless::refused_line(json::too_long_text(headless::kMaxLineBytes));
    while (auto line = reader.next()) {
        if (line->too_long) {
            writer.write({{"id", nullptr}, {"err", too_long}});
            continue;
        }
        if (line->text.empty()) continue;
        auto call = headless::parse_call(line->text);
        if (!call) {
            writer.write({{"id", nullptr}, {"err", call.error()}});
            continue;
        }
        auto reply = std::make_shared<headless::LineReply>(writer, call->id, pending);
        dispatcher(call->command, call->args, app, reply);
    }

    // End of input (or of output): let the calls under way answer (a start waits at most for the
    // sound server's 5 s deadlines), then stop the session and give it a moment to say
    // "capture-stopped" (its close is bounded by half a second).
    pending->wait_until_none(kAnswerWait);
    dispatcher("stop_capture", nlohmann::json::object(), app, std::make_shared<headless::UnreadReply>());
    app->wait_until_idle(kStoppedWait);
    // Every call read gets an answer, even one still stuck when the waits ran out.
    pending->answer_all(headless::kEndingText);
    // What earlier sessions left winding down is not waited for, nor torn down piece by piece
    // (a storm of calls can leave hundreds of them): like the desktop app, the process waits
    // for no task or thread at exit. Every line has been written and flushed already.
    std::cout.flush();
    std::fflush(stderr);
    std::_Exit(0);
}
