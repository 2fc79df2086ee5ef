#pragma once
// The desktop web-view shell: an application builder that takes plugins, a startup hook and the
// command dispatcher, and a run loop that opens the window of an application context.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "shell/app_context.hpp"
#include "util/result.hpp"

namespace quorvel::shell {

// What the shell gives a plugin when it starts it, before the window opens.
struct PluginEnv {
    const AppContext& context;
    std::filesystem::path log_folder;  // the application's log folder on this platform
};

struct Plugin {
    std::string name;
    std::function<Result<void>(const PluginEnv&)> start;
};

// The program's own command table: answers, through the reply, every call the shell does not
// answer itself.
using CommandDispatcher = std::function<void(std::string_view name, const nlohmann::json& args,
                                             platform::AppHandlePtr app, platform::ReplyPtr reply)>;
using StartupHook = std::function<Result<void>(platform::AppHandlePtr app)>;

class Builder {
public:
    Builder& plugin(Plugin plugin) {
        plugins_.push_back(std::move(plugin));
        return *this;
    }
    Builder& setup(StartupHook hook) {
        startup_ = std::move(hook);
        return *this;
    }
    Builder& dispatcher(CommandDispatcher dispatcher) {
        dispatcher_ = std::move(dispatcher);
        return *this;
    }

    const std::vector<Plugin>& plugins() const { return plugins_; }
    const StartupHook& startup() const { return startup_; }
    const CommandDispatcher& dispatcher() const { return dispatcher_; }

private:
    std::vector<Plugin> plugins_;
    StartupHook startup_;
    CommandDispatcher dispatcher_;
};

// Starts the plugins, opens the window on the context's address, calls the startup hook once
// and runs the event loop on the calling thread until the window is closed. Defined by this
// operating system's shell library (shell/gtk on Linux), which cmake/QuorvelBackends.cmake picks.
Result<void> run(Builder builder, AppContext context);

}  // namespace quorvel::shell
