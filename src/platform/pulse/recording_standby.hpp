#pragma once
// Keeps one set of recordings of every other program's playback standing, corked, while no
// capture runs, for the next capture to take: it then only uncorks them instead of waiting for
// the server to set each up (see PulseForeignAudio). A capture gives its recordings back when it
// ends; the first set is made in the background when this is made, as the app starts.
//
// Only programs that play have a recording: with nothing playing, nothing stands. A desktop
// that shows a microphone indicator for any recording shows one while another program plays
// and the app is open, as the monitor hold does on PulseAudio anyway.

#include <pulse/sample.h>

#include <memory>
#include <mutex>

#include "platform/pulse/pulse_foreign_audio.hpp"

namespace quorvel::platform::pulse {

class RecordingStandby : public std::enable_shared_from_this<RecordingStandby> {
public:
    // Starts making the first set in the background; returns at once.
    static std::shared_ptr<RecordingStandby> make(const pa_sample_spec& sample);

    // The standing set, when it records `sample` leaving this process's own streams out and its
    // connection still stands; else null, and the caller makes its own.
    std::unique_ptr<PulseForeignAudio> take(const pa_sample_spec& sample, bool leaves_own_out);
    // A stopped set, for the next capture. One whose connection ended (or none) is replaced by
    // a new one, made in the background.
    void give_back(std::unique_ptr<PulseForeignAudio> recordings);

private:
    explicit RecordingStandby(const pa_sample_spec& sample) : sample_(sample) {}
    void prepare();

    pa_sample_spec sample_;
    std::mutex lock_;
    std::unique_ptr<PulseForeignAudio> standing_;  // under lock_
    bool preparing_ = false;                       // under lock_
};

}  // namespace quorvel::platform::pulse
