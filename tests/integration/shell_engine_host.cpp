// A test build of the desktop app: the real assembly and shell, with its own origin given on
// the command line (a page the test serves on loopback), and WAV files for the audio devices
// or, without them, the sound server as in the app.
//
// usage: shell_engine_host APP_URL [MIC_WAV SYSTEM_WAV]

#include <cstdio>
#include <string>

#include <boost/url/parse.hpp>

#include "app/capture_backends.hpp"
#include "app/run.hpp"
#include "platform/wav/wav_backends.hpp"

int main(int argc, char** argv) {
    using namespace quorvel;
    if (argc != 2 && argc != 4) {
        std::fputs("usage: shell_engine_host APP_URL [MIC_WAV SYSTEM_WAV]\n", stderr);
        return 2;
    }
    auto url = boost::urls::parse_absolute_uri(argv[1]);
    if (!url) {
        std::fprintf(stderr, "not an address: %s\n", argv[1]);
        return 2;
    }
    audio::CaptureDeps deps = app::platform_capture_deps();
    if (argc == 4) {
        deps.audio_hosts = platform::wav_audio_hosts(argv[2]);
        deps.system_audio = platform::wav_system_audio(argv[3]);
        deps.screen_access = platform::granted_screen_access();
    }
    app::run_with(std::move(deps), [own = boost::urls::url(*url)](shell::AppContext& context) {
        context.app_url = own;
        context.grant.own_content = own;
    });
    return 0;
}
