#pragma once
// System-audio capture and screen-capture access whose answers the test sets. The test plays
// the backend's sample-handler queue by pushing sample buffers into the running stream.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_audio.hpp"

namespace quorvel::testing {

struct FakeSystemAudioState {
    // Under `lock` once a source runs.
    std::vector<platform::OutputDevice> outputs{{"Fake Speakers"}};
    std::string content_error;
    std::string start_error;
    std::string stop_error;

    std::mutex lock;
    std::shared_ptr<platform::StreamOutput> audio_output;
    // Reports the live stream as stopped by itself; empty when no stream is alive.
    std::function<void(const std::string&)> stop_with_error;
    platform::SystemAudioStreamConfig last_config;
    std::string last_output;
    std::atomic<int> live_streams{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

    // One sample buffer with one audio buffer holding these bytes; false when no stream runs.
    bool push_bytes(const std::vector<unsigned char>& bytes, platform::OutputType type = platform::OutputType::Audio);
    bool push_floats(const std::vector<float>& samples);
    bool push_without_buffer_list();
    // The backend stops the live stream by itself; false when no stream is alive.
    bool fail_stream(const std::string& error);
    // Outputs come and go while a source runs.
    void set_outputs(std::vector<platform::OutputDevice> now);
};

class FakeSystemAudioCapture final : public platform::SystemAudioCapture {
public:
    explicit FakeSystemAudioCapture(std::shared_ptr<FakeSystemAudioState> state) : state_(std::move(state)) {}
    Result<platform::ShareableContent> shareable_content() override;
    std::unique_ptr<platform::SystemAudioStream> create_stream(
        const platform::OutputDevice& output, const platform::SystemAudioStreamConfig& config) override;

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
