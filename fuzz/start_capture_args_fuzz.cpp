// The arguments of start_capture as the page sends them: decoded, the settings read, and the
// proxy connection request built from them (URL, query encoding, header checks).

#include "audio/capture_config.hpp"
#include "fuzz_input.hpp"
#include "stream/proxy_request.hpp"
#include "util/untrusted_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    auto args = json::parse_untrusted(fuzz::as_text(data, size), {1 << 20, 64});
    if (!args) return 0;
    auto decoded = audio::decode_start_capture_args(*args);
    if (!decoded) return 0;
    auto config = audio::read_capture_config(decoded->config, {"https://stt.example"});
    [[maybe_unused]] auto request = stream::build_proxy_request(config);
    return 0;
}
