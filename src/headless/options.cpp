/*
 * Turns argv into checked options, and those options into capture backends. Parsing stops at the
 * first bad argument; both WAV paths are checked after the loop, so the Options handed back name
 * files that were regular at that moment.
 */
#include "headless/options.hpp"

#include <filesystem>
#include <string_view>

#include "app/capture_backends.hpp"

namespace quorvel::headless {

Result<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Advances the loop's own index, so the value is not read again as an option. Whatever
        // follows is taken, even text that begins with dashes.
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--mic-wav") {
            auto v = value();
            if (!v) return v.failure();
            options.mic_wav = *v;
        } else if (arg == "--system-wav") {
            auto v = value();
            if (!v) return v.failure();
            options.system_wav = *v;
        } else {
            return fail("unknown option " + std::string(arg));
        }
    }
    // An empty path, given or defaulted, skips the check.
    for (const auto* path : {&options.mic_wav, &options.system_wav}) {
        if (!path->empty() && !std::filesystem::is_regular_file(*path)) {
            return fail("no such file: " + *path);
        }
    }
    return options;
}

Result<audio::CaptureDeps> make_backends(const Options& options) {
    return app::capture_deps({options.mic_wav, options.system_wav});
}

}  // namespace quorvel::headless
