// A message posted to the window's bridge, read as a call and, when it names one of the shell's
// own commands, run by that command against a window without a display. What comes back is
// written out as the bridge's answer would be.

#include "fakes/fake_shell_host.hpp"
#include "fuzz_input.hpp"
#include "shell/bridge_call.hpp"
#include "shell/bridge_script.hpp"
#include "shell/core_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto call = shell::parse_bridge_call(fuzz::as_text(data, size));
    if (!call) return 0;
    if (auto handler = shell::find_core_handler(call->command)) {
        static const shell::AppContext context;
        testing::FakeShellHost host;
        host.folders = {{"home", "/home/user"}, {"appData", "/home/user/.local/share/app"}};
        shell::CoreState state{context, host, [](std::string_view, const nlohmann::json&) {}};
        // Something for the menu and tray commands to work on: rid 1 a menu holding rid 2, a
        // submenu with one item, rid 3 a tray icon with that menu.
        for (
            const auto* setup : {
                R"({"cmd":"core:menu:new","args":{"kind":"Menu","options":{"id":"m"}}})",
                R"({"cmd":"core:menu:new","args":{"kind":"Submenu","options":{"id":"s","text":"S","items":[{"id":"i","text":"I","accelerator":"Ctrl+I"}]}}})",
                R"({"cmd":"core:menu:append","args":{"rid":1,"kind":"Menu","items":[[2,"Submenu"]]}})",
                R"({"cmd":"core:tray:new","args":{"options":{"id":"t","menu":[1,"Menu"]}}})",
            }) {
            auto step = shell::parse_bridge_call(setup);
            [[maybe_unused]] auto done = shell::find_core_handler(step->command)(state, step->args);
        }
        auto outcome = handler(state, call->args);
        [[maybe_unused]] auto answer =
            outcome ? shell::bridge_resolution(outcome.value()) : shell::bridge_rejection(outcome.error());
    }
    [[maybe_unused]] auto refusal = shell::bridge_rejection(call->command);
    return 0;
}
