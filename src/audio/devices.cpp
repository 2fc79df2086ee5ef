/*
 * Answers two queries as JSON: the input devices, read through a host taken from the factory on
 * each call, and the recording flag, read from the shared atomic.
 */
#include "audio/devices.hpp"

#include "audio/session_state.hpp"

namespace quorvel::audio {

Result<nlohmann::json> list_devices(const platform::AudioHostFactory& hosts) {
    auto host = hosts();
    auto devices = host->devices();
    if (!devices) return devices.failure();
    auto list = nlohmann::json::array();
    for (const auto& device : *devices) {
        if (!device->supports_input()) continue;
        auto name = device->name();
        // A device that cannot give its name is left out; it does not fail the list.
        if (!name) continue;
        nlohmann::json record{{"name", *name}, {"sampleRate", nullptr}, {"channels", nullptr}};
        // Without a default format the device stays listed, both fields null.
        if (auto config = device->default_input_config()) {
            record["sampleRate"] = config->sample_rate;
            record["channels"] = config->channels;
        }
        list.push_back(std::move(record));
    }
    return list;
}

nlohmann::json get_status() { return {{"isRecording", IS_RECORDING.load(std::memory_order_acquire)}}; }

}  // namespace quorvel::audio
