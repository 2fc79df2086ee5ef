#include "platform/pulse/pulse_foreign_audio.hpp"

#include <pulse/proplist.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <span>
#include <string>

namespace quorvel::platform::pulse {

namespace {

// How far an input's recording may run ahead of the clock before its oldest audio goes; also
// the longest stall of the event thread that is made up for with fragments delivered at once
// (beyond it, an input has lost audio anyway).
constexpr pa_usec_t kBacklogUsec = 500'000;

// Each input's recording is asked for fragments of 1024 frames at 48 kHz, PipeWire's usual
// quantum: its deliveries then follow the graph's cycles one by one instead of coming in pairs
// of cycles, a cycle late now and then, and asking for no less keeps the quantum where it is.
// Half the sum's fragment also halves what a stream that moves on PulseAudio loses: what its
// old recording had not sent yet, and what the new output renders before the new recording
// stands.
constexpr pa_usec_t kInputFragmentUsec = 21'334;

// Each recorded input costs a connection to the server. A desktop plays a handful of streams at
// once; a program that opens them without end is not followed past this many.
constexpr std::size_t kMaxRecordedInputs = 64;

// An input whose recording ends this many times in a row without delivering anything is left
// alone until it moves or changes: the server refuses to record it.
constexpr unsigned kMaxRestarts = 3;

std::size_t samples_in(pa_usec_t usec, const pa_sample_spec& sample) {
    return pa_usec_to_bytes(usec, &sample) / sizeof(float);
}

std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

void cancel(pa_operation*& operation) {
    if (!operation) return;
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    operation = nullptr;
}

}  // namespace

void PulseForeignAudio::drop_stream(InputRecording& recording) {
    cancel(recording.lookup);
    if (!recording.stream) return;
    pa_stream_set_read_callback(recording.stream, nullptr, nullptr);
    pa_stream_set_state_callback(recording.stream, nullptr, nullptr);
    const auto state = pa_stream_get_state(recording.stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(recording.stream);
    pa_stream_unref(recording.stream);
    recording.stream = nullptr;
}

void PulseForeignAudio::cork(pa_stream* stream, bool corked) {
    // A refused request (the stream just failed) leaves nothing to undo: its end is told apart.
    if (pa_operation* operation = pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
}

void PulseForeignAudio::close_recording(InputRecording& recording) {
    drop_stream(recording);
    pa_context_set_state_callback(recording.context, nullptr, nullptr);
    pa_context_disconnect(recording.context);
    pa_context_unref(recording.context);
}

PulseForeignAudio::PulseForeignAudio(PulseMainLoopPtr loop, const pa_sample_spec& sample, OwnProcess own)
    : loop_(std::move(loop)),
      sample_(sample),
      own_(std::move(own)),
      span_(samples_in(kFragmentUsec, sample)),
      // One recording fragment of margin: a recording delivered just after the clock's tick is
      // still in time, and one that restarts on another output (its stream moved) is bridged as
      // long as the margin lasts. Lateness beyond it adds to it as it comes.
      mix_(samples_in(kInputFragmentUsec, sample), samples_in(kBacklogUsec, sample)),
      pace_(kFragmentUsec, kBacklogUsec) {}

Result<std::unique_ptr<PulseForeignAudio>> PulseForeignAudio::open(PulseMainLoopPtr loop, const pa_sample_spec& sample,
                                                                   OwnProcess own) {
    if (sample.format != PA_SAMPLE_FLOAT32NE) return fail("the sound server's inputs are mixed as float only");
    std::unique_ptr<PulseForeignAudio> self(new PulseForeignAudio(loop, sample, std::move(own)));
    auto guard = loop->lock();
    if (auto followed = self->follow_inputs(); !followed) return followed.failure();
    return self;
}

PulseForeignAudio::~PulseForeignAudio() {
    auto guard = loop_->lock();
    if (timer_) loop_->api()->time_free(timer_);
    pa_context_set_subscribe_callback(loop_->context(), nullptr, nullptr);
    for (auto*& operation : pending_) cancel(operation);
    for (auto& recording : recordings_) close_recording(*recording);
}

Result<void> PulseForeignAudio::start(FragmentCallback on_fragment, StreamFailureCallback on_failure) {
    auto guard = loop_->lock();
    if (!loop_->connected()) return fail("starting the recording failed: " + loop_->stream_loss());
    on_fragment_ = std::move(on_fragment);
    on_failure_ = std::move(on_failure);
    mix_.restart();
    close_finished();
    running_ = true;
    cork_all(false);
    pace_.start(pa_rtclock_now());
    schedule_tick();
    return {};
}

Result<void> PulseForeignAudio::stop() {
    auto guard = loop_->lock();
    running_ = false;
    if (timer_) loop_->api()->time_free(timer_);
    timer_ = nullptr;
    cork_all(true);
    // The callbacks hold the capture's outputs: a standing recording must not keep them alive.
    on_fragment_ = nullptr;
    on_failure_ = nullptr;
    return {};
}

bool PulseForeignAudio::connected() const {
    auto guard = loop_->lock();
    return loop_->connected();
}

void PulseForeignAudio::cork_all(bool corked) {
    // A recording still being set up is corked or not as it becomes ready.
    for (auto& recording : recordings_) {
        if (recording->stream && pa_stream_get_state(recording->stream) == PA_STREAM_READY) {
            cork(recording->stream, corked);
        }
    }
}

void PulseForeignAudio::close_finished() {
    std::erase_if(recordings_, [&](const auto& recording) {
        if (mix_.contains(recording->input)) return false;
        close_recording(*recording);
        return true;
    });
}

void PulseForeignAudio::schedule_tick() {
    if (timer_) {
        pa_context_rttime_restart(loop_->context(), timer_, pace_.next_due());
    } else {
        timer_ = pa_context_rttime_new(loop_->context(), pace_.next_due(), on_timer, this);
    }
}

void PulseForeignAudio::on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    static_cast<PulseForeignAudio*>(data)->on_clock();
}

void PulseForeignAudio::on_clock() {
    if (!running_) return;
    if (!loop_->connected()) {
        // Every recording went with the connection: the capture has ended, and is told once.
        running_ = false;
        on_failure_(loop_->stream_loss());
        return;
    }
    // After a stall of this thread every event is ready at once, and the loop runs this timer
    // before the recordings' reads: the newest fragment waits for the next turn, after them,
    // or it would be summed without what they delivered in time for it.
    const auto due = pace_.due(pa_rtclock_now());
    const auto summed = due > 1 ? due - 1 : due;
    for (auto n = summed; n > 0; --n) {
        const auto sum = mix_.tick(span_);
        on_fragment_(sum.data(), sum.size() * sizeof(float));
    }
    pace_.take(summed);
    close_finished();
    schedule_tick();
}

Result<void> PulseForeignAudio::follow_inputs() {
    pa_context* context = loop_->context();
    // Events first, then the list: an input that appears in between is seen at least once.
    pa_context_set_subscribe_callback(context, on_event, this);
    auto subscribed = loop_->finish(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr),
                                    "following the sound server's playback streams");
    if (!subscribed) return subscribed;
    return loop_->finish(pa_context_get_sink_input_info_list(context, on_input_info, this),
                         "listing the sound server's playback streams");
}

PulseForeignAudio::InputRecording* PulseForeignAudio::recording_of(std::uint32_t input) {
    auto it = std::find_if(recordings_.begin(), recordings_.end(),
                           [&](const auto& recording) { return recording->input == input; });
    return it == recordings_.end() ? nullptr : it->get();
}

void PulseForeignAudio::consider(const pa_sink_input_info& info) {
    const StreamOwner owner{property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
                            property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                            property(info.proplist, PA_PROP_APPLICATION_NAME)};
    const bool wanted = !own_.owns(owner);
    InputRecording* recording = mix_.contains(info.index) ? recording_of(info.index) : nullptr;
    if (!wanted) {
        if (recording) forget(info.index);
        return;
    }
    if (!recording) {
        record(info.index, info.sink);
        return;
    }
    const bool moved = recording->sink != info.sink;
    recording->sink = info.sink;
    if (moved) recording->failures = 0;
    // A recording that is still there stays: PipeWire's follows its stream to the new output.
    // PulseAudio's ends when the stream moves; it starts again on the output it moved to.
    if (recording->stream || recording->failures > kMaxRestarts) return;
    if (pa_context_get_state(recording->context) == PA_CONTEXT_READY) look_up_monitor(*recording);
}

void PulseForeignAudio::record(std::uint32_t input, std::uint32_t sink) {
    if (recordings_.size() >= kMaxRecordedInputs) return;
    // Each input's recording has a connection of its own (served by the same event thread):
    // PipeWire's server holds back, for a second and more, one of several such recordings made
    // on one connection, and delivers it in a burst later.
    auto recording = std::make_unique<InputRecording>(InputRecording{this, input, sink});
    recording->context = pa_context_new(loop_->api(), "Quorvel");
    if (!recording->context) return;
    pa_context_set_state_callback(recording->context, on_recording_connection, recording.get());
    // Connecting is not waited for: this runs on the event thread.
    if (pa_context_connect(recording->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        close_recording(*recording);
        return;
    }
    mix_.add(input);
    recordings_.push_back(std::move(recording));
}

void PulseForeignAudio::on_recording_connection(pa_context* context, void* data) {
    auto* recording = static_cast<InputRecording*>(data);
    if (pa_context_get_state(context) != PA_CONTEXT_READY || recording->stream || recording->lookup) return;
    look_up_monitor(*recording);
}

void PulseForeignAudio::look_up_monitor(InputRecording& recording) {
    cancel(recording.lookup);
    recording.lookup =
        pa_context_get_sink_info_by_index(recording.context, recording.sink, on_monitor_info, &recording);
}

void PulseForeignAudio::on_monitor_info(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* recording = static_cast<InputRecording*>(data);
    if (eol != 0) {
        // The request is over; an output that is gone already means the input moves (or goes)
        // next, and that is followed when it is told.
        if (recording->lookup) pa_operation_unref(recording->lookup);
        recording->lookup = nullptr;
        return;
    }
    if (!info || info->index != recording->sink || recording->stream || !info->monitor_source_name) return;
    const pa_sample_spec& sample = recording->owner->sample_;
    pa_stream* stream = pa_stream_new(context, "Quorvel system audio", &sample, nullptr);
    if (!stream) return;
    // Set before connecting: the server then records this one input instead of the whole sink.
    if (pa_stream_set_monitor_stream(stream, recording->input) < 0) {
        pa_stream_unref(stream);
        return;
    }
    pa_stream_set_read_callback(stream, on_input_read, recording);
    pa_stream_set_state_callback(stream, on_recording_state, recording);
    pa_buffer_attr attr = fragment_buffer(sample);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kInputFragmentUsec, &sample));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      (recording->owner->running_ ? 0 : PA_STREAM_START_CORKED));
    if (pa_stream_connect_record(stream, info->monitor_source_name, &attr, flags) < 0) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    }
    recording->stream = stream;
}

void PulseForeignAudio::on_recording_state(pa_stream* stream, void* data) {
    auto* recording = static_cast<InputRecording*>(data);
    const auto state = pa_stream_get_state(stream);
    if (stream != recording->stream) return;
    if (state == PA_STREAM_READY) {
        // The sum started or stopped while the server set the recording up.
        const bool running = recording->owner->running_;
        if ((pa_stream_is_corked(stream) > 0) == running) cork(stream, !running);
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    // The stream moved to another output, or its output went, or it ended: where it plays now
    // decides, and an input that is gone is told by its removal.
    drop_stream(*recording);
    if (++recording->failures > kMaxRestarts) return;
    auto* self = recording->owner;
    self->keep(pa_context_get_sink_input_info(self->loop_->context(), recording->input, on_input_info, self));
}

void PulseForeignAudio::forget(std::uint32_t input) {
    // Its recording may still deliver the input's last fragments on its own connection: it is
    // closed once the mix has played it out.
    mix_.finish(input);
}

void PulseForeignAudio::keep(pa_operation* operation) {
    std::erase_if(pending_, [](pa_operation* op) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
        pa_operation_unref(op);
        return true;
    });
    if (operation) pending_.push_back(operation);
}

void PulseForeignAudio::on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                 void* data) {
    auto* self = static_cast<PulseForeignAudio*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        self->forget(index);
        return;
    }
    // A new input, or one that may have moved to another sink or changed its properties.
    self->keep(pa_context_get_sink_input_info(context, index, on_input_info, self));
}

void PulseForeignAudio::on_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || !info) return;
    static_cast<PulseForeignAudio*>(data)->consider(*info);
}

void PulseForeignAudio::on_input_read(pa_stream* stream, std::size_t, void* data) {
    auto* recording = static_cast<InputRecording*>(data);
    auto* self = recording->owner;
    const void* fragment = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &fragment, &bytes) == 0 && bytes > 0) {
        // A hole carries no samples; what is recorded before the start is not wanted.
        if (fragment) {
            recording->failures = 0;
            if (self->running_) {
                self->mix_.push(recording->input, {static_cast<const float*>(fragment), bytes / sizeof(float)});
            }
        }
        pa_stream_drop(stream);
    }
}

}  // namespace quorvel::platform::pulse
