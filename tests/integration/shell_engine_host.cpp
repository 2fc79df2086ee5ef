// A test build of the desktop app: the real assembly and shell, with its own origin given on
// the command line (a page the test serves on loopback), and WAV files for the audio devices
// or, without them, the sound server as in the app. SHELL_ENGINE_TEST_CERT=HOST=PEM_FILE makes
// the web view accept that self-signed certificate from HOST.
//
// usage: shell_engine_host APP_URL [MIC_WAV SYSTEM_WAV]

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>

#include "app/capture_backends.hpp"
#include "app/run.hpp"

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
    app::BackendChoice choice;
    if (argc == 4) choice = {argv[2], argv[3]};
    std::string certificate = std::getenv("SHELL_ENGINE_TEST_CERT") ? std::getenv("SHELL_ENGINE_TEST_CERT") : "";
    app::run_with(app::capture_deps(choice), [own = boost::urls::url(*url), certificate](shell::AppContext& context) {
        context.app_url = own;
        context.grant.own_content = own;
        if (auto split = certificate.find('='); split != std::string::npos) {
            context.test_certificate_host = certificate.substr(0, split);
            context.test_certificate_file = certificate.substr(split + 1);
        }
    });
    return 0;
}
