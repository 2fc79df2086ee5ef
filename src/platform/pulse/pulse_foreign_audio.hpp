#pragma once
// What one output sink plays for every program but this one: one recording per input of the
// sink (the server records a single input when asked to monitor it), this program's own inputs
// left out, summed at the pace of the sink's monitor, and following inputs as they come, go and
// move between sinks. With no other program playing, it delivers silence at the monitor's pace.
//
// Every recording runs on the connection's event thread; the sum is handed over there in
// fragments of kFragmentUsec each, whatever sizes the monitor delivers in: a sink playing for a
// low-latency program feeds its monitor in pieces of a few milliseconds, and a buffer that
// small would cost a wake-up per piece downstream (and lose samples to per-buffer
// decimation).

#include <pulse/introspect.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/input_mix.hpp"
#include "platform/pulse/own_streams.hpp"
#include "platform/pulse/pulse_main_loop.hpp"
#include "platform/pulse/pulse_queries.hpp"
#include "platform/pulse/pulse_record_stream.hpp"

namespace quorvel::platform::pulse {

class PulseForeignAudio {
public:
    // Connects, corked, to `sink`; nothing is delivered until `start`. `on_failure` is called
    // once when the monitor's recording fails (the sink went away, the server died).
    static Result<std::unique_ptr<PulseForeignAudio>> open(PulseMainLoopPtr loop, const SinkInfo& sink,
                                                           const pa_sample_spec& sample, OwnProcess own,
                                                           FragmentCallback on_fragment,
                                                           StreamFailureCallback on_failure);
    // Disconnects every recording; no callback runs once it has returned.
    ~PulseForeignAudio();
    PulseForeignAudio(const PulseForeignAudio&) = delete;
    PulseForeignAudio& operator=(const PulseForeignAudio&) = delete;

    Result<void> start();
    Result<void> stop();

private:
    struct InputRecording {
        PulseForeignAudio* owner;
        std::uint32_t input;
        pa_context* context = nullptr;
        pa_stream* stream = nullptr;
    };

    PulseForeignAudio(PulseMainLoopPtr loop, const SinkInfo& sink, const pa_sample_spec& sample, OwnProcess own,
                      FragmentCallback on_fragment);
    Result<void> follow_inputs();
    void on_tick(std::size_t bytes);
    void consider(const pa_sink_input_info& info);
    void record(std::uint32_t input);
    void forget(std::uint32_t input);
    static void close_recording(InputRecording& recording);
    void keep(pa_operation* operation);
    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void on_input_info(pa_context* context, const pa_sink_input_info* info, int eol, void* self);
    static void on_recording_connection(pa_context* context, void* recording);
    static void on_input_read(pa_stream* stream, std::size_t bytes, void* recording);

    PulseMainLoopPtr loop_;
    std::uint32_t sink_index_;
    std::string monitor_;
    pa_sample_spec sample_;
    OwnProcess own_;
    FragmentCallback on_fragment_;
    std::size_t span_;  // samples per fragment handed over
    std::unique_ptr<PulseRecordStream> clock_;
    // The rest is touched only under the loop's lock (or on its thread).
    InputMix mix_;
    std::vector<std::unique_ptr<InputRecording>> recordings_;
    std::vector<pa_operation*> pending_;  // requests whose replies point at this object
    bool running_ = false;
    std::size_t owed_ = 0;  // samples the monitor has delivered and the sum has not
};

}  // namespace quorvel::platform::pulse
