// Headphones or speakers, from what the sound server says of the default output.

#include <pulse/def.h>

#include <gtest/gtest.h>

#include "platform/pulse/pulse_output_route.hpp"

namespace quorvel::platform::pulse {
namespace {

// One answer of the server and the route expected from it. An empty form factor or a port type of
// -1 stands for nothing said; the name becomes part of the test's name, so it must be unique and
// hold no spaces.
struct RouteCase {
    const char* name;
    int port_type;
    const char* form_factor;
    OutputKind kind;
    const char* reason;
};

class OutputRouteFrom : public ::testing::TestWithParam<RouteCase> {};

// The reason is checked beside the kind, because it shows which of the two properties decided:
// several cases reach the same kind by different ways.
TEST_P(OutputRouteFrom, PortTypeThenFormFactor) {
    const auto& c = GetParam();
    auto route = classify_output("Out", c.port_type, c.form_factor);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.reason, c.reason);
    EXPECT_EQ(route.device, "Out");
}

// A port type that tells headphones from speakers wins over the form factor; USB tells neither, so
// "headset" decides there. With both silent the kind is Unknown, not a guess at speakers.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputRouteFrom,
    ::testing::Values(
        RouteCase{"Headphones", PA_DEVICE_PORT_TYPE_HEADPHONES, "", OutputKind::Headphones, "port type headphones"},
        RouteCase{"Headset", PA_DEVICE_PORT_TYPE_HEADSET, "", OutputKind::Headphones, "port type headset"},
        RouteCase{"Earpiece", PA_DEVICE_PORT_TYPE_EARPIECE, "", OutputKind::Headphones, "port type earpiece"},
        // A laptop's jack port says speaker while nothing is plugged in, whatever the card is.
        RouteCase{"SpeakerPortOnAHeadsetCard", PA_DEVICE_PORT_TYPE_SPEAKER, "headset", OutputKind::Speakers,
                  "port type speaker"},
        RouteCase{"UsbHeadsetWithoutPortType", PA_DEVICE_PORT_TYPE_USB, "headset", OutputKind::Headphones,
                  "form factor headset"},
        RouteCase{"BluetoothHeadphones", -1, "headphone", OutputKind::Headphones, "form factor headphone"},
        RouteCase{"InternalSpeakers", -1, "internal", OutputKind::Speakers, "form factor internal"},
        RouteCase{"NothingSaid", PA_DEVICE_PORT_TYPE_UNKNOWN, "", OutputKind::Unknown, "no port type or form factor"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::platform::pulse
