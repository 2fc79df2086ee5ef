/*
 * Launches the delayed microphone request on its own thread, so the hook returns success without
 * waiting for the delay or the probe. The thread owns its hosts, because it outlives the call.
 */
#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "permissions/probes.hpp"

namespace quorvel::app {

Result<void> startup_hook(platform::AudioHostFactory hosts) {
    try {
        std::thread([hosts = std::move(hosts)] {
            std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
            permissions::request_microphone(hosts);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn the microphone probe thread: %s\n", e.what());
        std::abort();
    }
    return {};
}

}  // namespace quorvel::app
