#include "headless/options.hpp"

#include <filesystem>
#include <string_view>

#include "platform/default_backends.hpp"
#include "platform/wav/wav_backends.hpp"
#include "stream/websocket_stream.hpp"

namespace quorvel::headless {

Result<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--mic-wav") {
            auto v = value();
            if (!v) return Error{v.error()};
            options.mic_wav = *v;
        } else if (arg == "--system-wav") {
            auto v = value();
            if (!v) return Error{v.error()};
            options.system_wav = *v;
        } else {
            return fail("unknown option " + std::string(arg));
        }
    }
    for (const auto* path : {&options.mic_wav, &options.system_wav}) {
        if (!path->empty() && !std::filesystem::is_regular_file(*path)) {
            return fail("no such file: " + *path);
        }
    }
    return options;
}

Result<audio::CaptureDeps> make_backends(const Options& options) {
    auto platform = platform::default_audio_backends();
    audio::CaptureDeps deps;
    deps.audio_hosts = options.mic_wav.empty() ? platform.audio_hosts : platform::wav_audio_hosts(options.mic_wav);
    deps.system_audio =
        options.system_wav.empty() ? platform.system_audio : platform::wav_system_audio(options.system_wav);
    deps.screen_access = options.system_wav.empty() ? platform.screen_access : platform::granted_screen_access();
    deps.streaming_task = stream::websocket_streaming_task();
    return deps;
}

}  // namespace quorvel::headless
