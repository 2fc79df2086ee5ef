// Reading the window's state, toggling its maximized state, and the web view inside it.

#include <array>

#include "shell/core_commands.hpp"

namespace quorvel::shell {
namespace {

using nlohmann::json;

// nlohmann's json turns a braced list of pairs that start with a string into an object: a width of
// 800 and a height of 600 give {"height":600,"width":800}.
json size_json(Size size) { return {{"height", size.height}, {"width", size.width}}; }
json position_json(Position position) { return {{"x", position.x}, {"y", position.y}}; }

// No monitor gives null rather than an error, so a page that asks for the current or primary one
// must be ready for it. The work area is nested with its own position and size, in the same form
// as the monitor's.
json monitor_json(const std::optional<Monitor>& monitor) {
    if (!monitor) return nullptr;
    return {{"name", monitor->name},
            {"position", position_json(monitor->position)},
            {"scaleFactor", monitor->scale_factor},
            {"size", size_json(monitor->size)},
            {"workArea",
             {{"position", position_json(monitor->work_area_position)}, {"size", size_json(monitor->work_area_size)}}}};
}

// The member is a template argument, so each instance is a plain function with no captures and can
// stand in the constexpr table like the functions below. It suits fields that json converts by
// itself; sizes and positions go through size_json and position_json.
template <auto Field>
Result<json> state_field(CoreState& s, const json&) {
    return json(s.host.window_state().*Field);
}

// The host is asked for its state on each call and nothing is kept here, so two calls in a row can
// give different answers if the window changes between them.
Result<json> inner_size(CoreState& s, const json&) { return size_json(s.host.window_state().inner_size); }
Result<json> outer_size(CoreState& s, const json&) { return size_json(s.host.window_state().outer_size); }
Result<json> inner_position(CoreState& s, const json&) { return position_json(s.host.window_state().inner_position); }
Result<json> outer_position(CoreState& s, const json&) { return position_json(s.host.window_state().outer_position); }

// The count is written out and has to follow the entries: one entry too many does not compile,
// while a number set too high would leave empty commands at the end.
constexpr std::array<CoreCommand, 25> kWindow = {{
    {"core:window:get_all_windows",
     [](CoreState& s, const json&) -> Result<json> { return json::array({s.context.window.label}); }},
    {"core:window:inner_size", inner_size},
    {"core:window:outer_size", outer_size},
    {"core:window:inner_position", inner_position},
    {"core:window:outer_position", outer_position},
    {"core:window:scale_factor", state_field<&WindowState::scale_factor>},
    {"core:window:title", state_field<&WindowState::title>},
    {"core:window:theme", state_field<&WindowState::theme>},
    {"core:window:is_maximized", state_field<&WindowState::maximized>},
    {"core:window:is_minimized", state_field<&WindowState::minimized>},
    {"core:window:is_focused", state_field<&WindowState::focused>},
    {"core:window:is_visible", state_field<&WindowState::visible>},
    {"core:window:is_decorated", state_field<&WindowState::decorated>},
    {"core:window:is_resizable", state_field<&WindowState::resizable>},
    {"core:window:is_maximizable", state_field<&WindowState::maximizable>},
    {"core:window:is_minimizable", state_field<&WindowState::minimizable>},
    {"core:window:is_closable", state_field<&WindowState::closable>},
    {"core:window:is_enabled", state_field<&WindowState::enabled>},
    {"core:window:is_fullscreen", state_field<&WindowState::fullscreen>},
    {"core:window:is_always_on_top", state_field<&WindowState::always_on_top>},
    {"core:window:current_monitor",
     [](CoreState& s, const json&) -> Result<json> { return monitor_json(s.host.current_monitor()); }},
    {"core:window:primary_monitor",
     [](CoreState& s, const json&) -> Result<json> { return monitor_json(s.host.primary_monitor()); }},
    {"core:window:available_monitors",
     [](CoreState& s, const json&) -> Result<json> {
         // Started as an array, since a default json is null: with no monitors the page gets []
         // and can still loop over it.
         auto list = json::array();
         for (const auto& monitor : s.host.monitors()) list.push_back(monitor_json(monitor));
         return list;
     }},
    {"core:window:cursor_position",
     [](CoreState& s, const json&) -> Result<json> { return position_json(s.host.cursor_position()); }},
    {"core:window:toggle_maximize",
     [](CoreState& s, const json&) -> Result<json> {
         // The answer is null, not the new state; the page learns that from is_maximized.
         s.host.toggle_maximize();
         return json(nullptr);
     }},
}};

constexpr std::array<CoreCommand, 4> kWebview = {{
    {"core:webview:get_all_webviews",
     [](CoreState& s, const json&) -> Result<json> {
         // The one web view carries the window's label, so a window labelled "main" gives
         // [{"label":"main","windowLabel":"main"}].
         return json::array({{{"label", s.context.window.label}, {"windowLabel", s.context.window.label}}});
     }},
    {"core:webview:webview_position",
     [](CoreState& s, const json&) -> Result<json> { return position_json(s.host.webview_position()); }},
    {"core:webview:webview_size",
     [](CoreState& s, const json&) -> Result<json> { return size_json(s.host.webview_size()); }},
    {"core:webview:internal_toggle_devtools",
     [](CoreState& s, const json&) -> Result<json> {
         // Tested before the host is touched, so a refused call changes nothing.
         if (!s.context.developer_tools) return fail("developer tools are only in development builds");
         s.host.toggle_devtools();
         return json(nullptr);
     }},
}};

}  // namespace

// The span points into a table with static storage, so it stays valid for as long as the program
// runs.
std::span<const CoreCommand> window_commands() { return kWindow; }
std::span<const CoreCommand> webview_commands() { return kWebview; }

}  // namespace quorvel::shell
