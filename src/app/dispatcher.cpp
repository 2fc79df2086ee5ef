/*
 * Routes a command name to its wrapper through a chain of exact comparisons. Capture commands
 * become tasks on the runtime, queries run inline, and a name that matches nothing falls through
 * to the rejection.
 */
#include "app/dispatcher.hpp"

#include "app/commands.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::app {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void CommandDispatcher::operator()(std::string_view name, const nlohmann::json& args, platform::AppHandlePtr app,
                                   platform::ReplyPtr reply) const {
    if (name == "start_capture") {
        // The task can outlive this call, so it gets copies of args and deps_ and takes over the
        // reply.
        return deps_.runtime->spawn(start_capture_command(args, std::move(app), std::move(reply), deps_));
    }
    if (name == "stop_capture") {
        return deps_.runtime->spawn(stop_capture_command(std::move(reply)));
    }
    if (name == "get_capture_status") {
        return get_capture_status_command(*reply);
    }
    if (name == "list_audio_devices") {
        return list_audio_devices_command(*reply, deps_.audio_hosts);
    }
    reply->reject(command_not_found(name));
}

}  // namespace quorvel::app
