// What a client of the development server's /ws route asks for, and its bearer token.

#include "fuzz_input.hpp"
#include "stt_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto text = fuzz::as_text(data, size);
    [[maybe_unused]] auto query = devserver::parse_stt_query(text);
    [[maybe_unused]] bool matches = devserver::bearer_matches(text, "quorvel-dev-token");
    return 0;
}
