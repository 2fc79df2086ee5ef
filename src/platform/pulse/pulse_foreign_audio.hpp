#pragma once
// What the computer plays for every program but this one: one recording per playback stream
// on any output sink (the server records a single input when asked to monitor it), this
// program's own inputs left out, summed at the pace of a clock of our own, and following
// inputs as they come, go and move between sinks. With no other program playing, it delivers
// silence at that pace.
//
// The pace is the system's monotonic clock, not a sink's monitor: the sum must go on when any
// one output goes (a headset unplugged mid-call), and an input's recording keeps its place in
// the sum when its stream moves to another output. A sound card's own clock drifts from it by a
// few samples a second at most, which each input's margin and backlog take up.
//
// Every recording runs on the connection's event thread; the sum is handed over there in
// fragments of kFragmentUsec each, whatever sizes the recordings deliver in: a sink playing
// for a low-latency program feeds its monitor in pieces of a few milliseconds, and a buffer
// that small would cost a wake-up per piece downstream (and lose samples to per-buffer
// decimation).
//
// The recordings stand from `open` on, corked while the sum is not running: a capture that
// starts only uncorks them. Setting up a recording takes PipeWire 50-200 ms on a busy machine
// (its session manager links it, then its PulseAudio service runs it), all of it lost from the
// start of a capture that made its recordings only then; uncorking takes a graph cycle or two.
// Corked, a recording receives nothing and wakes nothing in this process.

#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pulse/fragment_pace.hpp"
#include "platform/pulse/input_mix.hpp"
#include "platform/pulse/own_streams.hpp"
#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_record_stream.hpp"

namespace quorvel::platform::pulse {

class PulseForeignAudio {
public:
    // Follows the server's playback streams at once; nothing is delivered until `start`.
    static Result<std::unique_ptr<PulseForeignAudio>> open(PulseMainLoopPtr loop, const pa_sample_spec& sample,
                                                           OwnProcess own);
    // Disconnects every recording; no callback runs once it has returned.
    ~PulseForeignAudio();
    PulseForeignAudio(const PulseForeignAudio&) = delete;
    PulseForeignAudio& operator=(const PulseForeignAudio&) = delete;

    // Delivers the sum from now on, afresh: nothing recorded before, or in an earlier run, is in
    // it. `on_failure` is called once when the connection to the server is lost while running.
    Result<void> start(FragmentCallback on_fragment, StreamFailureCallback on_failure);
    // Corks every recording and lets go of the callbacks; `start` may follow again.
    Result<void> stop();
    // The connection to the server still stands; takes the loop's lock.
    bool connected() const;
    const pa_sample_spec& sample() const { return sample_; }

private:
    struct InputRecording {
        PulseForeignAudio* owner;
        std::uint32_t input;
        std::uint32_t sink;  // the output it plays on, as last seen
        pa_context* context = nullptr;
        pa_stream* stream = nullptr;
        pa_operation* lookup = nullptr;  // asking for the sink's monitor
        unsigned failures = 0;           // recordings that ended since the last samples came
    };

    PulseForeignAudio(PulseMainLoopPtr loop, const pa_sample_spec& sample, OwnProcess own);
    Result<void> follow_inputs();
    void on_clock();
    void cork_all(bool corked);
    void close_finished();
    void schedule_tick();
    void consider(const pa_sink_input_info& info);
    void record(std::uint32_t input, std::uint32_t sink);
    void forget(std::uint32_t input);
    InputRecording* recording_of(std::uint32_t input);
    static void look_up_monitor(InputRecording& recording);
    static void drop_stream(InputRecording& recording);
    static void cork(pa_stream* stream, bool corked);
    static void close_recording(InputRecording& recording);
    void keep(pa_operation* operation);
    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void on_input_info(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    static void on_recording_connection(pa_context* context, void* recording);
    static void on_monitor_info(pa_context* context, const pa_sink_info* info, int eol, void* recording);
    static void on_recording_state(pa_stream* stream, void* recording);
    static void on_input_read(pa_stream* stream, std::size_t bytes, void* recording);
    static void on_timer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);

    PulseMainLoopPtr loop_;
    pa_sample_spec sample_;
    OwnProcess own_;
    std::size_t span_;  // samples per fragment handed over
    // The rest is touched only under the loop's lock (or on its thread).
    FragmentCallback on_fragment_;
    StreamFailureCallback on_failure_;
    InputMix mix_;
    std::vector<std::unique_ptr<InputRecording>> recordings_;
    std::vector<pa_operation*> pending_;  // requests whose replies point at this object
    FragmentPace pace_;
    bool running_ = false;
    pa_time_event* timer_ = nullptr;
};

}  // namespace quorvel::platform::pulse
