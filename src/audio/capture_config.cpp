/*
 * Gives each echo mode the name that read_echo_mode also matches the page's value against.
 */
#include "audio/capture_config.hpp"

namespace quorvel::audio {

const char* echo_mode_name(EchoMode mode) {
    switch (mode) {
        case EchoMode::On:
            return "on";
        case EchoMode::Off:
            return "off";
        case EchoMode::Auto:
            break;
    }
    return "auto";
}

}  // namespace quorvel::audio
