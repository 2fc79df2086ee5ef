// The arguments of start_capture as the page sends them: decoded, the settings read, and the
// proxy connection request built from them (URL, query encoding, header checks).

#include "app/start_capture_args.hpp"
#include "fuzz_input.hpp"
#include "stream/proxy_request.hpp"
#include "util/untrusted_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto args = json::parse_untrusted(fuzz::as_text(data, size), {1 << 20, 64});
    if (!args) return 0;
    auto decoded = app::decode_start_capture_args(*args, {"https://stt.example"});
    if (!decoded) return 0;
    [[maybe_unused]] auto request = stream::build_proxy_request(decoded->config);
    return 0;
}
