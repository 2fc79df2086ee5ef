/*
 * Joins both streaming tasks in one coroutine, logs their failures separately, and emits the
 * closing event only if end_session() returns true.
 */
#include "audio/streaming_supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/log.hpp"

namespace quorvel::audio {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<void> streaming_supervisor(StreamingTask task, StreamInputs interviewer, StreamInputs candidate,
                                                  SessionId session) {
    // Copied before `interviewer` is moved into its task.
    auto app = interviewer.app;
    // A failed Result is an ordinary return, so the other task keeps running; an exception would
    // cancel it.
    auto [mic, sck] = co_await (task(std::move(interviewer)) && task(std::move(candidate)));
    if (!mic) logging::audio().error("Mic WS error: {}", mic.error());
    if (!sck) logging::audio().error("SCK WS error: {}", sck.error());
    // A newer session owns the flag now; this one ends quietly.
    if (end_session(session)) app->emit("capture-stopped", nlohmann::json::object());
}

}  // namespace quorvel::audio
