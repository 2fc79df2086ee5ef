/*
 * Stands in for an audio backend, with everything held in one shared FakeHostState. The factory
 * makes a host, the host makes devices from copies of the state's descriptions, and a device that
 * builds a stream puts the caller's callbacks into the state. Test calls then run those callbacks
 * on the calling thread, under the state's lock, until the stream's destructor clears them under
 * the same lock. The state has a single slot for callbacks, filled by the latest build.
 */
#include "fakes/fake_audio_host.hpp"

#include <variant>

namespace quorvel::testing {

using platform::InputConfig;

namespace {

// Only a running stream of the same kind of samples takes them.
template <class Sample>
bool push(FakeHostState& state, const std::vector<Sample>& samples) {
    // Held while the callback runs, so a stream being destroyed waits for it to return. The mutex
    // is not recursive: the callback must not destroy the stream or call back into a method that
    // takes this lock.
    std::lock_guard guard(state.lock);
    const auto* on_data = std::get_if<platform::DataCallbackOf<Sample>>(&state.on_data);
    // A null pointer means the variant holds the callback for another sample type; an empty
    // function is what the destructor's reset leaves when its type happens to match.
    if (!on_data || !*on_data) return false;
    (*on_data)(samples);
    return true;
}

}  // namespace

bool FakeHostState::push_i16(const std::vector<std::int16_t>& samples) { return push(*this, samples); }

bool FakeHostState::push_f32(const std::vector<float>& samples) { return push(*this, samples); }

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
        state_->on_data = {};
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
    Result<std::unique_ptr<platform::InputStream>> build_input_stream(const InputConfig&,
                                                                      platform::DataCallback on_data,
                                                                      platform::StreamErrorCallback on_error) override {
        if (!info_.build_error.empty()) return fail(info_.build_error);
        // Made before the guard, so that if a later step throws, the guard lets go of the lock
        // first and the stream's destructor can take it.
        auto stream = std::make_unique<FakeStream>(state_, info_.play_error);
        std::lock_guard guard(state_->lock);
        state_->on_data = std::move(on_data);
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
        // An index past the end counts as no default: with one device, 0 finds it and 1 gives
        // null.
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
    // The lambda's own pointer keeps the state alive for as long as the factory exists.
    return [state]() -> std::unique_ptr<platform::AudioHost> {
        ++state->hosts_made;
        return std::make_unique<FakeHost>(state);
    };
}

}  // namespace quorvel::testing
