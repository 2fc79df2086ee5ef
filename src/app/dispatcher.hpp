#pragma once
// The command table: the four commands the page may call, matched as exact byte strings. Every
// front end calls its commands through it, the desktop shell and the headless one alike.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audio/capture_session.hpp"
#include "platform/app_handle.hpp"

namespace quorvel::app {

// The answer to a name no command answers to.
std::string command_not_found(std::string_view name);

class CommandDispatcher {
public:
    explicit CommandDispatcher(audio::CaptureDeps deps) : deps_(std::move(deps)) {}

    // Answers every call: the queries before this returns, the capture commands from detached
    // tasks when done, any other name at once with command_not_found.
    void operator()(std::string_view name, const nlohmann::json& args, platform::AppHandlePtr app,
                    platform::ReplyPtr reply) const;

private:
    audio::CaptureDeps deps_;
};

}  // namespace quorvel::app
