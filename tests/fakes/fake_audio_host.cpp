#include "fakes/fake_audio_host.hpp"

namespace quorvel::testing {

using platform::InputConfig;

bool FakeHostState::push_i16(const std::vector<std::int16_t>& samples) {
    std::lock_guard guard(lock);
    if (!on_i16) return false;
    on_i16(samples);
    return true;
}

bool FakeHostState::push_f32(const std::vector<float>& samples) {
    std::lock_guard guard(lock);
    if (!on_f32) return false;
    on_f32(samples);
    return true;
}

bool FakeHostState::raise_error(const std::string& text) {
    std::lock_guard guard(lock);
    if (!on_error) return false;
    on_error(text);
    return true;
}

void FakeHostState::set_default_input(std::optional<std::size_t> index) {
    std::lock_guard guard(lock);
    default_input = index;
}

namespace {

class FakeStream final : public platform::InputStream {
public:
    FakeStream(std::shared_ptr<FakeHostState> state, std::string play_error)
        : state_(std::move(state)), play_error_(std::move(play_error)) {
        ++state_->live_streams;
    }
    ~FakeStream() override {
        std::lock_guard guard(state_->lock);
        state_->on_i16 = nullptr;
        state_->on_f32 = nullptr;
        state_->on_error = nullptr;
        --state_->live_streams;
    }
    Result<void> play() override {
        if (!play_error_.empty()) return fail(play_error_);
        return {};
    }

private:
    std::shared_ptr<FakeHostState> state_;
    std::string play_error_;
};

class FakeDevice final : public platform::AudioDevice {
public:
    FakeDevice(std::shared_ptr<FakeHostState> state, FakeDeviceInfo info)
        : state_(std::move(state)), info_(std::move(info)) {}

    Result<std::string> name() const override {
        if (!info_.name) return fail("device name unavailable");
        return *info_.name;
    }
    bool supports_input() const override { return info_.input; }
    Result<InputConfig> default_input_config() const override {
        if (!info_.config) return fail("default input configuration unavailable");
        return *info_.config;
    }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream_i16(
        const InputConfig&, platform::I16DataCallback on_data,
        platform::StreamErrorCallback on_error) override {
        if (!info_.build_error.empty()) return fail(info_.build_error);
        auto stream = std::make_unique<FakeStream>(state_, info_.play_error);
        std::lock_guard guard(state_->lock);
        state_->on_i16 = std::move(on_data);
        state_->on_error = std::move(on_error);
        return std::unique_ptr<platform::InputStream>(std::move(stream));
    }
    Result<std::unique_ptr<platform::InputStream>> build_input_stream_f32(
        const InputConfig&, platform::F32DataCallback on_data,
        platform::StreamErrorCallback on_error) override {
        if (!info_.build_error.empty()) return fail(info_.build_error);
        auto stream = std::make_unique<FakeStream>(state_, info_.play_error);
        std::lock_guard guard(state_->lock);
        state_->on_f32 = std::move(on_data);
        state_->on_error = std::move(on_error);
        return std::unique_ptr<platform::InputStream>(std::move(stream));
    }

private:
    std::shared_ptr<FakeHostState> state_;
    FakeDeviceInfo info_;
};

class FakeHost final : public platform::AudioHost {
public:
    explicit FakeHost(std::shared_ptr<FakeHostState> state) : state_(std::move(state)) {}

    std::unique_ptr<platform::AudioDevice> default_input_device() override {
        std::lock_guard guard(state_->lock);
        if (!state_->default_input || *state_->default_input >= state_->devices.size()) return nullptr;
        return std::make_unique<FakeDevice>(state_, state_->devices[*state_->default_input]);
    }
    Result<std::vector<std::unique_ptr<platform::AudioDevice>>> devices() override {
        if (!state_->enumeration_error.empty()) return fail(state_->enumeration_error);
        std::vector<std::unique_ptr<platform::AudioDevice>> out;
        for (const auto& info : state_->devices) out.push_back(std::make_unique<FakeDevice>(state_, info));
        return out;
    }

private:
    std::shared_ptr<FakeHostState> state_;
};

}  // namespace

platform::AudioHostFactory fake_host_factory(std::shared_ptr<FakeHostState> state) {
    return [state]() -> std::unique_ptr<platform::AudioHost> {
        ++state->hosts_made;
        return std::make_unique<FakeHost>(state);
    };
}

}  // namespace quorvel::testing
