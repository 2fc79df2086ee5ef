#pragma once
// The command table: the four commands the page may call, matched as exact byte strings.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/capture_session.hpp"
#include "platform/app_handle.hpp"
#include "shell/refusals.hpp"

namespace quorvel::app {

// The shell's text for a name the dispatcher did not take.
using shell::command_not_found;

class CommandDispatcher {
public:
    explicit CommandDispatcher(audio::CaptureDeps deps) : deps_(std::move(deps)) {}

    // True when the name is one of the four commands: the queries are answered before this
    // returns, the capture commands run as detached tasks that reply when done. False leaves
    // the call to the shell, which rejects it with command_not_found.
    bool dispatch(std::string_view name, const nlohmann::json& args, platform::AppHandlePtr app,
                  platform::ReplyPtr reply) const;

private:
    audio::CaptureDeps deps_;
};

}  // namespace quorvel::app
