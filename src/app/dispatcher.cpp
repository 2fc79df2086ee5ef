#include "app/dispatcher.hpp"

#include "app/commands.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::app {

bool CommandDispatcher::dispatch(std::string_view name, const nlohmann::json& args,
                                 platform::AppHandlePtr app, platform::ReplyPtr reply) const {
    if (name == "start_capture") {
        deps_.runtime->spawn(start_capture_command(args, std::move(app), std::move(reply), deps_));
        return true;
    }
    if (name == "stop_capture") {
        deps_.runtime->spawn(stop_capture_command(std::move(reply)));
        return true;
    }
    if (name == "get_capture_status") {
        get_capture_status_command(*reply);
        return true;
    }
    if (name == "list_audio_devices") {
        list_audio_devices_command(*reply, deps_.audio_hosts);
        return true;
    }
    return false;
}

}  // namespace quorvel::app
