#include "platform/pulse/recording_standby.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/pulse/own_streams.hpp"

namespace quorvel::platform::pulse {

std::shared_ptr<RecordingStandby> RecordingStandby::make(const pa_sample_spec& sample) {
    std::shared_ptr<RecordingStandby> standby(new RecordingStandby(sample));
    standby->prepare();
    return standby;
}

std::unique_ptr<PulseForeignAudio> RecordingStandby::take(const pa_sample_spec& sample, bool leaves_own_out) {
    std::unique_ptr<PulseForeignAudio> taken;
    {
        std::lock_guard guard(lock_);
        if (!leaves_own_out || !pa_sample_spec_equal(&sample, &sample_)) return nullptr;
        taken = std::move(standing_);
    }
    // Outside the lock: checking (and letting go of a dead set) waits for the connection's thread.
    if (taken && !taken->connected()) taken.reset();
    return taken;
}

void RecordingStandby::give_back(std::unique_ptr<PulseForeignAudio> recordings) {
    if (recordings && (!pa_sample_spec_equal(&recordings->sample(), &sample_) || !recordings->connected()))
        recordings.reset();
    {
        std::lock_guard guard(lock_);
        if (recordings && !standing_) {
            standing_ = std::move(recordings);
            return;
        }
    }
    if (!recordings) prepare();
}

void RecordingStandby::prepare() {
    {
        std::lock_guard guard(lock_);
        if (preparing_ || standing_) return;
        preparing_ = true;
    }
    // Connecting waits for the server (up to its deadline): never on the caller's thread, which
    // may be the one the window runs on.
    try {
        std::thread([self = shared_from_this()] {
            std::unique_ptr<PulseForeignAudio> made;
            if (auto loop = PulseMainLoop::connect()) {
                if (auto opened = PulseForeignAudio::open(*loop, self->sample_, OwnProcess::current())) {
                    made = std::move(opened.value());
                }
            }
            {
                std::lock_guard guard(self->lock_);
                self->preparing_ = false;
                if (!self->standing_) self->standing_ = std::move(made);
            }
            // A set given back meanwhile stands already: the one made here goes, outside the lock.
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no standing set: captures make their own recordings, and start later.
        std::lock_guard guard(lock_);
        preparing_ = false;
    }
}

}  // namespace quorvel::platform::pulse
