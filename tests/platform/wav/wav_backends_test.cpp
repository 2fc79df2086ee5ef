// The WAV backends deliver a file's samples at its pace, once, whatever the caller does twice.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/wav/wav_backends.hpp"

namespace quorvel::platform::wav {
namespace {

using namespace std::chrono_literals;

// The fixture gives each test its own WAV file: SetUp writes the ramp out, TearDown removes it.
// The process id in the path keeps test processes running side by side off each other's file.
class WavMicrophone : public ::testing::Test {
protected:
    void SetUp() override {
        // The ramp climbs by 7 from -1000 to 1599 * 7 - 1000 = 10193. It stays inside 16 bits and
        // no two samples are equal, so a lost, repeated or swapped block breaks the comparison.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7 - 1000);
        SF_INFO info{};
        info.samplerate = 16000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        ASSERT_EQ(sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())),
                  static_cast<sf_count_t>(samples.size()));
        // Closing completes the header and the data on disk, which must happen before a test opens
        // the same path for reading.
        sf_close(file);
    }
    void TearDown() override { std::filesystem::remove(path); }

    std::vector<std::int16_t> samples = std::vector<std::int16_t>(1600);  // 100 ms
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quorvel-wav-" + std::to_string(::getpid()) + ".wav");
};

TEST_F(WavMicrophone, PlayingTwiceDeliversTheFileOnceInOrder) {
    auto device = wav_audio_hosts(path.string(), 160)()->default_input_device();
    ASSERT_NE(device, nullptr);
    auto config = device->default_input_config();
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->format, SampleFormat::I16);

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::int16_t> delivered;
    // The callback holds references to lock, changed and delivered. The stream is declared after
    // them, so it is destroyed first, even when an ASSERT returns early.
    auto stream = device->build_input_stream<std::int16_t>(
        *config,
        [&](std::span<const std::int16_t> block) {
            std::lock_guard guard(lock);
            delivered.insert(delivered.end(), block.begin(), block.end());
            changed.notify_all();
        },
        [](const std::string& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    ASSERT_TRUE((*stream)->play());
    {
        // The inner scope gives the lock back before the stream is reset. The callback takes the
        // same lock, so holding it while the player's thread ends could block both.
        std::unique_lock guard(lock);
        // The wait accepts more samples than the file has, so a second delivery shows up as a
        // difference below, not as a timeout.
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return delivered.size() >= samples.size(); }));
    }
    stream->reset();  // the player's thread has ended once the stream is gone

    std::lock_guard guard(lock);
    EXPECT_EQ(delivered, samples) << "the file once, in order";
}

}  // namespace
}  // namespace quorvel::platform::wav
