// Device listing, the default input device and the microphone probe against a real sound
// server whose sources the tests add and remove.

#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "fakes/log_capture.hpp"
#include "permissions/probes.hpp"
#include "platform/pulse/pulse_audio_host.hpp"
#include "platform/pulse/pulse_server.hpp"

namespace quorvel::audio {
namespace {

using namespace quorvel::testing;
using nlohmann::json;

class PulseDevices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Adds a pipe source fed by a FIFO in the server's directory. The id names both the source and
    // the FIFO, so it must differ between sources; the description goes in unquoted, so it must be
    // a single word.
    Result<std::string> add_source(const std::string& id, const std::string& description,
                                   const std::string& format_args) {
        return server.load("module-pipe-source source_name=" + id + " file=" + server.dir() + "/" + id + ".fifo " +
                           format_args + " source_properties=device.description=" + description);
    }

    PulseServer server;
    LogCapture log;
    platform::AudioHostFactory hosts = platform::pulse::pulse_audio_hosts();
};

// The server's own microphone comes first, as it was there before the two added here. Two sources
// that share the name "Microphone" both stay in the list, told apart by rate and channels.
TEST_F(PulseDevices, ListsInputSourcesInServerOrderWithoutMonitors) {
    ASSERT_TRUE(add_source("twin", "Microphone", "format=float32le rate=44100 channels=2"));
    ASSERT_TRUE(add_source("cam", "Webcam", "format=s32le rate=32000 channels=1"));
    auto listed = list_devices(hosts);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, json::parse(R"([
        {"channels": 1, "name": "Microphone", "sampleRate": 16000},
        {"channels": 2, "name": "Microphone", "sampleRate": 44100},
        {"channels": 1, "name": "Webcam", "sampleRate": 32000}])"));
}

TEST_F(PulseDevices, DefaultConfigurationNamesSixteenBitAndEverythingElseAsFloat) {
    ASSERT_TRUE(add_source("cam", "Webcam", "format=s32le rate=32000 channels=1"));
    // Unlike list_devices, the host's own list includes monitors, so supports_input is what tells
    // them from microphones.
    auto devices = hosts()->devices();
    ASSERT_TRUE(devices);
    std::vector<std::string> seen;
    for (const auto& device : *devices) {
        auto config = device->default_input_config();
        ASSERT_TRUE(config) << config.error();
        seen.push_back(device->name().value() + " " + std::string(platform::sample_format_name(config->format)) +
                       (device->supports_input() ? "" : " (monitor)"));
    }
    // PipeWire's null sink mixes in float whatever format it is asked for.
    const std::string monitor =
        server.pipewire() ? "Monitor of Speakers F32 (monitor)" : "Monitor of Speakers I16 (monitor)";
    EXPECT_EQ(seen, (std::vector<std::string>{monitor, "Microphone I16", "Webcam F32"}));
}

// The server's microphone is its only pipe source, so unloading it leaves just the speakers'
// monitor. That is an empty list and not an error, and the probe reports it as no devices found.
TEST_F(PulseDevices, OnlyMonitorsMeansAnEmptyListAndNoMicrophone) {
    ASSERT_TRUE(server.unload_first("module-pipe-source"));
    auto listed = list_devices(hosts);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, json::array());
    EXPECT_EQ(hosts()->default_input_device(), nullptr);

    permissions::request_microphone(hosts);
    EXPECT_EQ(log.count_message("[permissions] No input devices found (permission may be denied)"), 1u);
}

// The microphone is still there while the monitor is the default, yet it is not picked in its
// place: the host answers for the server's default only.
TEST_F(PulseDevices, MonitorAsDefaultSourceIsNoInputDevice) {
    ASSERT_TRUE(server.pactl("set-default-source quorvel_speakers.monitor"));
    EXPECT_EQ(hosts()->default_input_device(), nullptr);
    ASSERT_TRUE(server.pactl("set-default-source quorvel_mic"));
    auto device = hosts()->default_input_device();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name().value(), "Microphone");
}

TEST_F(PulseDevices, SourceGoneBeforeItsConfigurationIsReadHasNone) {
    auto devices = hosts()->devices();
    ASSERT_TRUE(devices);
    // The list was taken before the source goes: the device keeps its name, but its configuration
    // can no longer be read. The monitor is still readable, so only the microphone is collected.
    ASSERT_TRUE(server.unload_first("module-pipe-source"));
    std::vector<std::string> unreadable;
    for (const auto& device : *devices) {
        if (!device->default_input_config()) unreadable.push_back(device->name().value());
    }
    EXPECT_EQ(unreadable, std::vector<std::string>{"Microphone"});
}

TEST_F(PulseDevices, MicrophoneProbeAnswersOncePerCall) {
    ASSERT_TRUE(add_source("cam", "Webcam", "format=s16le rate=16000 channels=1"));
    // Two input sources exist, yet one call logs one result. The log gathers over the whole test,
    // so these counts must be checked before the second call adds its lines.
    permissions::request_microphone(hosts);
    EXPECT_EQ(log.count_message("[permissions] Probing microphone (triggers TCC dialog if needed)\u2026"), 1u);
    EXPECT_EQ(log.count_message("[permissions] Microphone accessible"), 1u);

    // A server that cannot be reached is logged as a failed probe with the connection's error,
    // apart from the message for a server without microphones.
    server.stop();
    permissions::request_microphone(hosts);
    EXPECT_EQ(log.count_message("[permissions] Microphone probe failed: cannot connect to the sound server: "
                                "Connection refused"),
              1u);
}

}  // namespace
}  // namespace quorvel::audio
