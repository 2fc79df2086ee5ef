// The application's identity, and events between the page and itself.

#include <array>

#include "build_config.hpp"
#include "shell/command_args.hpp"
#include "shell/core_commands.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

// Event names stay plain so that they can never be read as anything but a name.
Result<std::string> event_name(const json& args) {
    auto name = args::text(args, "event");
    if (!name) return name;
    const auto& text = name.value();
    bool plain = !text.empty() && text.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789-/:_") == std::string::npos;
    if (!plain) return fail("only alphanumeric, '-', '/', ':', '_' permitted for event names");
    return name;
}

json payload_of(const json& args) {
    auto it = args.find("payload");
    return it == args.end() ? json(nullptr) : *it;
}

// A target is a label, or an object with one: {"kind": ..., "label": ...}.
std::optional<std::string> target_label(const json& args) {
    auto it = args.find("target");
    if (it == args.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) return args::optional_text(*it, "label");
    return std::nullopt;
}

// Application events (a platform's back button and the like) go to the handlers the page
// registered; page input fills this table, so it is bounded.
constexpr std::size_t kMaxAppListeners = 256;

constexpr std::array<CoreCommand, 8> kApp = {{
    {"core:app:name", [](CoreState& s, const json&) -> Result<json> { return json(s.context.package.display_name); }},
    {"core:app:version", [](CoreState& s, const json&) -> Result<json> { return json(s.context.package.version); }},
    {"core:app:identifier", [](CoreState& s, const json&) -> Result<json> { return json(s.context.identifier); }},
    // Not installed from a bundle the shell knows of: the app runs from its build or a plain copy.
    {"core:app:bundle_type", [](CoreState&, const json&) -> Result<json> { return json(nullptr); }},
    {"core:app:shell_version", [](CoreState&, const json&) -> Result<json> { return json(build_config::kVersion); }},
    {"core:app:default_window_icon",
     [](CoreState& s, const json&) -> Result<json> {
         const auto& icon = s.context.window_icon;
         return keep_image(s, Image{icon.width, icon.height, icon.rgba});
     }},
    {"core:app:register_listener",
     [](CoreState& s, const json& args) -> Result<json> {
         auto name = event_name(args);
         if (!name) return name.failure();
         auto handler = args::id(args, "handler");
         if (!handler) return handler.failure();
         std::size_t registered = 0;
         for (const auto& [event, handlers] : s.app_listeners) registered += handlers.size();
         if (registered >= kMaxAppListeners) {
             return fail("too many application event listeners (at most " + std::to_string(kMaxAppListeners) + ")");
         }
         s.app_listeners[name.value()].insert(handler.value());
         return json(nullptr);
     }},
    {"core:app:remove_listener",
     [](CoreState& s, const json& args) -> Result<json> {
         auto name = event_name(args);
         if (!name) return name.failure();
         auto id = args::id(args, "id");
         if (!id) return id.failure();
         if (auto found = s.app_listeners.find(name.value()); found != s.app_listeners.end()) {
             found->second.erase(id.value());
             if (found->second.empty()) s.app_listeners.erase(found);
         }
         return json(nullptr);
     }},
}};

constexpr std::array<CoreCommand, 4> kEvent = {{
    {"core:event:listen",
     [](CoreState& s, const json& args) -> Result<json> {
         auto name = event_name(args);
         if (!name) return name.failure();
         std::size_t registered = 0;
         for (const auto& [event, ids] : s.listeners) registered += ids.size();
         if (registered >= kMaxListeners) {
             return fail("too many event listeners (at most " + std::to_string(kMaxListeners) + ")");
         }
         auto id = s.next_listener++;
         s.listeners[name.value()].insert(id);
         return json(id);
     }},
    {"core:event:unlisten",
     [](CoreState& s, const json& args) -> Result<json> {
         auto name = event_name(args);
         if (!name) return name.failure();
         auto id = args::id(args, "id");
         if (!id) return id.failure();
         if (auto found = s.listeners.find(name.value()); found != s.listeners.end()) {
             found->second.erase(id.value());
             if (found->second.empty()) s.listeners.erase(found);
         }
         return json(nullptr);
     }},
    {"core:event:emit",
     [](CoreState& s, const json& args) -> Result<json> {
         auto name = event_name(args);
         if (!name) return name.failure();
         s.emit(name.value(), payload_of(args));
         return json(nullptr);
     }},
    // The window "main" is the only target there is; an event for any other goes nowhere.
    {"core:event:emit_to",
     [](CoreState& s, const json& args) -> Result<json> {
         auto name = event_name(args);
         if (!name) return name.failure();
         auto label = target_label(args);
         if (!label) return fail("invalid args `target`: expected a label");
         if (*label == s.context.window.label) s.emit(name.value(), payload_of(args));
         return json(nullptr);
     }},
}};

}  // namespace

std::span<const CoreCommand> app_commands() { return kApp; }
std::span<const CoreCommand> event_commands() { return kEvent; }

}  // namespace quorvel::shell
