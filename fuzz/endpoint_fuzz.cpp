// A URL as the page may give it, read as a WebSocket or an HTTP endpoint.

#include "fuzz_input.hpp"
#include "net/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto input = fuzz::select(data, size);
    auto kind = input.selector % 2 ? net::UrlKind::http : net::UrlKind::websocket;
    [[maybe_unused]] auto endpoint = net::parse_endpoint(input.text, kind);
    [[maybe_unused]] bool allowed = net::header_value_allowed(input.text);
    return 0;
}
