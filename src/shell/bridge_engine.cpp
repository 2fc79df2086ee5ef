#include "shell/bridge_engine.hpp"

#include "logging/log.hpp"
#include "shell/bridge_call.hpp"
#include "shell/bridge_script.hpp"
#include "shell/refusals.hpp"

namespace quorvel::shell {

BridgeEngine::BridgeEngine(const AppContext& context, ShellHost& host, CommandDispatcher dispatcher,
                           platform::AppHandlePtr app)
    : context_(context),
      host_(host),
      dispatcher_(std::move(dispatcher)),
      app_(std::move(app)),
      core_{context, host, [this](std::string_view event, const nlohmann::json& payload) { emit(event, payload); }} {}

// Only the bridge's own world in the top frame of window "main", showing the app's content,
// speaks for the app; the page's world and every frame never reach the handler, and this
// check holds even if a backend let them.
bool BridgeEngine::trusted(const CallSource& source) const {
    return source.world == kBridgeWorld && source.main_frame &&
           context_.grant.covers(source.window, host_.page_address());
}

// Nothing thrown below this point reaches the web engine's callback, which cannot unwind: it
// becomes the rejection of the call that caused it, and one error in the log.
void BridgeEngine::on_message(const CallSource& source, std::string_view message, platform::ReplyPtr reply) {
    std::string name;
    auto refuse = [&](std::string_view what) {
        logging::target("shell").error("the call of {} failed: {}", name.empty() ? "a command" : name, what);
        reply->reject("the call failed: " + std::string(what));
    };
    try {
        handle(source, message, reply, name);
    } catch (const std::exception& e) {
        refuse(e.what());
    } catch (...) {
        refuse("unknown failure");
    }
}

void BridgeEngine::handle(const CallSource& source, std::string_view message, const platform::ReplyPtr& reply,
                          std::string& name) {
    auto call = parse_bridge_call(message);
    if (!trusted(source)) return reply->reject(command_not_allowed(call ? call.value().command : ""));
    if (!call) return reply->reject(call.error());
    name = call.value().command;

    if (auto granted = core_command_granted(name)) {
        if (!*granted) return reply->reject(command_not_allowed(name));
        auto answer = find_core_handler(name)(core_, call.value().args);
        return answer ? reply->resolve(answer.value()) : reply->reject(answer.error());
    }
    if (!dispatcher_) return reply->reject(command_not_found(name));
    dispatcher_(name, call.value().args, app_, reply);
}

void BridgeEngine::emit(std::string_view event, const nlohmann::json& payload) {
    auto found = core_.listeners.find(event);
    if (found == core_.listeners.end() || found->second.empty()) return;
    if (!context_.grant.covers(context_.window.label, host_.page_address())) return;
    host_.run_in_bridge_world(event_delivery_script(event, payload));
}

void BridgeEngine::deliver(const std::vector<PageEvent>& batch, std::function<void()> taken) {
    auto events = nlohmann::json::array();
    if (context_.grant.covers(context_.window.label, host_.page_address())) {
        for (const auto& event : batch) {
            auto found = core_.listeners.find(event.name);
            if (found != core_.listeners.end() && !found->second.empty()) {
                events.push_back({event.name, event_payload_text(event.payload)});
            }
        }
    }
    if (events.empty()) return taken();
    host_.deliver_events(events.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace), std::move(taken));
}

void BridgeEngine::page_changed() {
    core_.listeners.clear();
    core_.app_listeners.clear();
    forget_trays(core_);
    core_.resources.clear();
    forget_menus(core_);
}

}  // namespace quorvel::shell
