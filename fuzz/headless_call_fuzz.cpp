// One line of the headless front end's input, read as a call; whatever it echoes back into a
// reply is serialised as the reply line would be.

#include "fuzz_input.hpp"
#include "headless/json_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto call = quorvel::headless::parse_call(std::string(quorvel::fuzz::as_text(data, size)));
    if (call) {
        nlohmann::json reply{{"id", call->id}, {"args", call->args}, {"cmd", call->command}};
        [[maybe_unused]] auto line = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
