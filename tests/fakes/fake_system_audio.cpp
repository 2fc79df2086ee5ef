/*
 * Plays a system-audio backend whose state the test shares. Creating a stream records the chosen
 * output and config; adding an audio output and starting capture then put that output and a stop
 * callback into the state. The push methods and fail_stream call these on the test's thread with
 * the lock held, so neither may call back into anything that takes it. The stream's destructor
 * clears both under that lock, after which the test calls return false.
 */
#include "fakes/fake_system_audio.hpp"

#include <cstring>

namespace quorvel::testing {

bool FakeSystemAudioState::push_bytes(const std::vector<unsigned char>& bytes, platform::OutputType type) {
    std::lock_guard guard(lock);
    if (!audio_output) return false;
    // The view borrows `bytes` and the list borrows the view, so the output has to copy what it
    // wants to keep before it returns.
    platform::AudioBufferView view{bytes.data(), bytes.size(), 1};
    std::span<const platform::AudioBufferView> list(&view, 1);
    audio_output->on_sample_buffer(type, &list);
    return true;
}

bool FakeSystemAudioState::push_floats(const std::vector<float>& samples) {
    std::vector<unsigned char> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return push_bytes(bytes);
}

bool FakeSystemAudioState::push_without_buffer_list() {
    std::lock_guard guard(lock);
    if (!audio_output) return false;
    audio_output->on_sample_buffer(platform::OutputType::Audio, nullptr);
    return true;
}

bool FakeSystemAudioState::fail_stream(const std::string& error) {
    std::lock_guard guard(lock);
    if (!stop_with_error) return false;
    stop_with_error(error);
    return true;
}

void FakeSystemAudioState::set_outputs(std::vector<platform::OutputDevice> now) {
    std::lock_guard guard(lock);
    outputs = std::move(now);
}

namespace {

class FakeStream final : public platform::SystemAudioStream {
public:
    explicit FakeStream(std::shared_ptr<FakeSystemAudioState> state) : state_(std::move(state)) {
        ++state_->live_streams;
    }
    ~FakeStream() override {
        std::lock_guard guard(state_->lock);
        state_->audio_output.reset();
        state_->stop_with_error = nullptr;
        --state_->live_streams;
    }
    Result<void> add_stream_output(std::shared_ptr<platform::StreamOutput> output, platform::OutputType type) override {
        // Other output types are accepted and dropped, and still report success.
        if (type == platform::OutputType::Audio) {
            std::lock_guard guard(state_->lock);
            state_->audio_output = std::move(output);
        }
        return {};
    }
    Result<void> start_capture() override {
        // Counted before the error check, so a refused start shows up in the count too.
        ++state_->starts;
        std::lock_guard guard(state_->lock);
        if (!state_->start_error.empty()) return fail(state_->start_error);
        // Captures a bare `this`, which holds because the destructor empties the callback under
        // the lock before the stream is gone. Until a start succeeds, fail_stream returns false.
        state_->stop_with_error = [this](const std::string& error) { stopped_with_error(error); };
        return {};
    }
    Result<void> stop_capture() override {
        ++state_->stops;
        if (!state_->stop_error.empty()) return fail(state_->stop_error);
        return {};
    }

private:
    std::shared_ptr<FakeSystemAudioState> state_;
};

}  // namespace

Result<platform::ShareableContent> FakeSystemAudioCapture::shareable_content() {
    std::lock_guard guard(state_->lock);
    if (!state_->content_error.empty()) return fail(state_->content_error);
    return platform::ShareableContent{state_->outputs};
}

std::unique_ptr<platform::SystemAudioStream> FakeSystemAudioCapture::create_stream(
    const platform::OutputDevice& output, const platform::SystemAudioStreamConfig& config) {
    {
        std::lock_guard guard(state_->lock);
        state_->last_config = config;
        state_->last_output = output.name;
    }
    return std::make_unique<FakeStream>(state_);
}

}  // namespace quorvel::testing
