#pragma once
// The bridge between the page and the native side, without any web engine: who may call, which
// command answers, and which listeners an event reaches. A backend (GTK) hands it every message
// of the bridge with where it came from, and supplies what it asks of the window through
// ShellHost. Everything here runs on the backend's UI thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "shell/app_context.hpp"
#include "shell/core_commands.hpp"
#include "shell/event_pump.hpp"
#include "shell/shell.hpp"
#include "shell/shell_host.hpp"

namespace quorvel::shell {

// Where a message of the bridge came from, as the web engine tells it.
struct CallSource {
    std::string window;  // the label of the window
    std::string world;   // the script world that posted it
    bool main_frame = false;
};

class BridgeEngine {
public:
    // `app` is the handle the dispatcher's commands get to send events.
    BridgeEngine(const AppContext& context, ShellHost& host, CommandDispatcher dispatcher, platform::AppHandlePtr app);
    BridgeEngine(const BridgeEngine&) = delete;
    BridgeEngine& operator=(const BridgeEngine&) = delete;

    // Answers one message through `reply`, at once or later (the program's own commands).
    void on_message(const CallSource& source, std::string_view message, platform::ReplyPtr reply);

    // Sends an event to the page's listeners of that name, if the view shows the app's content.
    void emit(std::string_view event, const nlohmann::json& payload);

    // Sends a batch of events to the page in one script; `taken` is called once the page ran it,
    // or at once when none of them has a listener.
    void deliver(const std::vector<PageEvent>& batch, std::function<void()> taken);

    // Another page was committed in the view: the old page's listeners and resources go.
    void page_changed();

private:
    bool trusted(const CallSource& source) const;
    // `name` is set to the command once it is known.
    void handle(const CallSource& source, std::string_view message, const platform::ReplyPtr& reply, std::string& name);

    const AppContext& context_;
    ShellHost& host_;
    CommandDispatcher dispatcher_;
    platform::AppHandlePtr app_;
    CoreState core_;
};

}  // namespace quorvel::shell
