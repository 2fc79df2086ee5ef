// A message posted to the window's bridge, read as a call; what a command would echo back is
// written out as the bridge's answer would be.

#include "fuzz_input.hpp"
#include "shell/bridge_call.hpp"
#include "shell/bridge_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto call = shell::parse_bridge_call(fuzz::as_text(data, size));
    if (!call) return 0;
    [[maybe_unused]] auto answer = shell::bridge_resolution(call->args);
    [[maybe_unused]] auto refusal = shell::bridge_rejection(call->command);
    return 0;
}
