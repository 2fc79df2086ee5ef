// What a client sends the development server besides the /ws query: request bodies, the
// segments query, and the Host and Origin it names. Whatever a body reader keeps is written
// out again, as the server does when a GET reads it back.

#include "fuzz_input.hpp"
#include "host_rule.hpp"
#include "request_bodies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto input = fuzz::select(data, size);
    switch (input.selector % 6) {
        case 0:
            if (auto chunk = devserver::parse_analyze_chunk(input.text)) chunk->chunk.dump();
            break;
        case 1:
            if (auto event = devserver::parse_page_event(input.text)) event->dump();
            break;
        case 2:
            (void)devserver::parse_control_body(input.text, "to");
            break;
        case 3:
            (void)devserver::parse_segments_query(input.text);
            break;
        case 4:
            devserver::is_own_host(input.text, 3000);
            break;
        default:
            devserver::is_own_origin(input.text, "localhost:3000");
            break;
    }
    return 0;
}
