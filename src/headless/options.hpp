/*
 * Holds what the command line decides before a capture session exists: parsing yields an Options
 * value, which then picks the backends.
 */
#pragma once
// Command-line options of the headless front end and the backends they select.

#include <string>

#include "audio/capture_session.hpp"
#include "util/result.hpp"

namespace quorvel::headless {

// Plain text that the parser never reads: an option added to parse_options needs its line here as
// well.
inline constexpr const char* kUsage =
    "usage: quorvel-headless [--mic-wav FILE] [--system-wav FILE]\n"
    "\n"
    "Reads one call per line on standard input, {\"id\":1,\"cmd\":\"start_capture\",\"args\":{...}},\n"
    "and writes replies ({\"id\":1,\"ok\":value} or {\"id\":1,\"err\":\"text\"}) and events\n"
    "({\"event\":\"name\",\"payload\":{...}}) one per line on standard output. Log records go to\n"
    "standard error. A line longer than 64 KiB, or nested deeper than 64 levels, is answered\n"
    "with an error ({\"id\":null,\"err\":\"text\"}). End of input, or standard output closing,\n"
    "stops a running session and exits with status 0.\n"
    "\n"
    "Without the WAV options both sides come from the sound server (PULSE_SERVER, else the\n"
    "session's): its default source and the monitor of its default sink.\n"
    "\n"
    "  --mic-wav FILE     play FILE at real-time pace as the microphone\n"
    "  --system-wav FILE  play FILE (48000 Hz) at real-time pace as the computer's audio output\n"
    "  --help             show this text\n";

struct Options {
    bool help = false;
    // Empty means the option was not given; the file check passes over it.
    std::string mic_wav;
    std::string system_wav;
};

// Fails on an unknown option, a missing value or a path that is not a regular file. Help does not
// end parsing, so a bad argument after --help still fails.
Result<Options> parse_options(int argc, char** argv);

// Everything a session needs but the run time, which the caller adds.
Result<audio::CaptureDeps> make_backends(const Options& options);

}  // namespace quorvel::headless
