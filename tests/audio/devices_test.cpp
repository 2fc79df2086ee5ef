/*
 * Checks the JSON list that list_devices builds from a host made by the given factory: which
 * devices it holds, in what order, and how a failed enumeration comes back as the result's error.
 */
#include <gtest/gtest.h>

#include "audio/devices.hpp"
#include "fakes/fake_audio_host.hpp"

namespace quorvel::audio {
namespace {

using namespace quorvel::testing;
using platform::InputConfig;
using platform::SampleFormat;

TEST(ListDevices, InputDevicesInHostOrderWithTheirDefaultFormat) {
    auto host = std::make_shared<FakeHostState>();
    // Neither of these two may appear in the list: this one has no input, and the next is an input
    // without a name.
    FakeDeviceInfo output_only{"Speakers", false, InputConfig{48000, 2, SampleFormat::F32}};
    FakeDeviceInfo nameless{std::nullopt, true, InputConfig{48000, 1, SampleFormat::F32}};
    host->devices = {
        {"Built-in Mic", true, InputConfig{48000, 1, SampleFormat::F32}},
        output_only,
        {"USB Headset", true, std::nullopt},
        nameless,
        {"USB Headset", true, InputConfig{16000, 2, SampleFormat::I16}},
    };
    auto list = list_devices(fake_host_factory(host));
    ASSERT_TRUE(list);
    // A device without a default format stays in the list with nulls, and equal names are not
    // merged: both headsets appear, in host order.
    EXPECT_EQ(list->dump(), R"([{"channels":1,"name":"Built-in Mic","sampleRate":48000},)"
                            R"({"channels":null,"name":"USB Headset","sampleRate":null},)"
                            R"({"channels":2,"name":"USB Headset","sampleRate":16000}])");
}

TEST(ListDevices, NoInputDevicesIsAnEmptyList) {
    auto host = std::make_shared<FakeHostState>();
    EXPECT_EQ(list_devices(fake_host_factory(host))->dump(), "[]");
}

TEST(ListDevices, EnumerationFailureIsTheError) {
    auto host = std::make_shared<FakeHostState>();
    host->enumeration_error = "Connection refused";
    auto list = list_devices(fake_host_factory(host));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Connection refused");
}

TEST(ListDevices, AskesAFreshHostEveryCall) {
    auto host = std::make_shared<FakeHostState>();
    auto hosts = fake_host_factory(host);
    (void)list_devices(hosts);
    (void)list_devices(hosts);
    // One host per call, so nothing is kept from the first listing.
    EXPECT_EQ(host->hosts_made, 2);
}

}  // namespace
}  // namespace quorvel::audio
