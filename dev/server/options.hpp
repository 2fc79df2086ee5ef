#pragma once
// The development server's settings, all from its command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recognizer.hpp"
#include "util/result.hpp"

namespace quorvel::devserver {

// Development-only credentials. The server listens on loopback only and stands in for
// services whose real credentials never come near this machine, so fixed, documented
// defaults are what lets a newcomer run everything with one command.
inline constexpr const char* kDefaultSttToken = "quorvel-dev-token";
inline constexpr const char* kDefaultAnonKey = "quorvel-dev-anon-key";
inline constexpr const char* kDefaultInternalKey = "quorvel-dev-internal-key";

struct Options {
    std::uint16_t port = 3000;  // 0: any free port, printed once listening
    std::string stt_token = kDefaultSttToken;
    std::string anon_key = kDefaultAnonKey;
    std::string internal_key = kDefaultInternalKey;
    std::string page_dir;  // where index.html, app.js and style.css are read from
    ModelPaths model;
    unsigned threads = 0;  // 0: one per core, at least two
    // The page starts a session with this interview id as soon as it loads and reports what it
    // shows to /dev/page-events: an unattended run of the whole road.
    std::optional<std::int64_t> autostart;
    bool help = false;
};

Result<Options> parse_options(const std::vector<std::string>& args);
std::string usage();

}  // namespace quorvel::devserver
