#pragma once
// System-audio capture and screen-capture access whose answers the test sets. The test plays
// the backend's sample-handler queue by pushing sample buffers into the running stream.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_audio.hpp"

namespace quorvel::testing {

struct FakeSystemAudioState {
    std::vector<platform::Display> displays{{"Fake Speakers"}};
    std::string content_error;
    std::string start_error;
    std::string stop_error;

    std::mutex lock;
    std::shared_ptr<platform::StreamOutput> audio_output;
    platform::SystemAudioStreamConfig last_config;
    std::string last_display;
    std::atomic<int> live_streams{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

    // One sample buffer with one audio buffer holding these bytes; false when no stream runs.
    bool push_bytes(const std::vector<unsigned char>& bytes,
                    platform::OutputType type = platform::OutputType::Audio);
    bool push_floats(const std::vector<float>& samples);
    bool push_without_buffer_list();
};

class FakeSystemAudioCapture final : public platform::SystemAudioCapture {
public:
    explicit FakeSystemAudioCapture(std::shared_ptr<FakeSystemAudioState> state)
        : state_(std::move(state)) {}
    Result<platform::ShareableContent> shareable_content() override;
    std::unique_ptr<platform::SystemAudioStream> create_stream(
        const platform::Display& display, const platform::SystemAudioStreamConfig& config) override;

private:
    std::shared_ptr<FakeSystemAudioState> state_;
};

class FakeScreenAccess final : public platform::ScreenCaptureAccess {
public:
    FakeScreenAccess(bool preflight, bool request) : preflight_(preflight), request_(request) {}
    bool preflight() override {
        ++preflights;
        return preflight_;
    }
    bool request() override {
        ++requests;
        return request_;
    }
    std::atomic<int> preflights{0};
    std::atomic<int> requests{0};

private:
    bool preflight_;
    bool request_;
};

}  // namespace quorvel::testing
