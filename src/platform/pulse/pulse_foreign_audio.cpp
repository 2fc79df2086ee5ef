#include "platform/pulse/pulse_foreign_audio.hpp"

#include <pulse/proplist.h>

#include <algorithm>
#include <span>

namespace quorvel::platform::pulse {

namespace {

// How far an input's recording may run ahead of the monitor before its oldest audio goes.
constexpr pa_usec_t kBacklogUsec = 500'000;

// Each recorded input costs a connection to the server. A desktop plays a handful of streams at
// once; a program that opens them without end is not followed past this many.
constexpr std::size_t kMaxRecordedInputs = 64;

std::size_t samples_in(pa_usec_t usec, const pa_sample_spec& sample) {
    return pa_usec_to_bytes(usec, &sample) / sizeof(float);
}

std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

}  // namespace

void PulseForeignAudio::close_recording(InputRecording& recording) {
    if (recording.stream) {
        pa_stream_set_read_callback(recording.stream, nullptr, nullptr);
        const auto state = pa_stream_get_state(recording.stream);
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(recording.stream);
        pa_stream_unref(recording.stream);
    }
    pa_context_set_state_callback(recording.context, nullptr, nullptr);
    pa_context_disconnect(recording.context);
    pa_context_unref(recording.context);
}

PulseForeignAudio::PulseForeignAudio(PulseMainLoopPtr loop, const SinkInfo& sink, const pa_sample_spec& sample,
                                     OwnProcess own, FragmentCallback on_fragment)
    : loop_(std::move(loop)),
      sink_index_(sink.index),
      monitor_(sink.monitor_source),
      sample_(sample),
      own_(std::move(own)),
      on_fragment_(std::move(on_fragment)),
      span_(samples_in(kFragmentUsec, sample)),
      // One fragment of margin: a recording delivered just after the monitor's is still in time.
      mix_(samples_in(kFragmentUsec, sample), samples_in(kBacklogUsec, sample)) {}

Result<std::unique_ptr<PulseForeignAudio>> PulseForeignAudio::open(PulseMainLoopPtr loop, const SinkInfo& sink,
                                                                   const pa_sample_spec& sample, OwnProcess own,
                                                                   FragmentCallback on_fragment,
                                                                   StreamFailureCallback on_failure) {
    if (sample.format != PA_SAMPLE_FLOAT32NE) return fail("the sound server's inputs are mixed as float only");
    std::unique_ptr<PulseForeignAudio> self(
        new PulseForeignAudio(loop, sink, sample, std::move(own), std::move(on_fragment)));
    auto clock = PulseRecordStream::open(
        loop, sink.monitor_source, sample, [raw = self.get()](const void*, std::size_t bytes) { raw->on_tick(bytes); },
        std::move(on_failure));
    if (!clock) return clock.failure();
    self->clock_ = std::move(clock.value());
    auto guard = loop->lock();
    if (auto followed = self->follow_inputs(); !followed) return followed.failure();
    return self;
}

PulseForeignAudio::~PulseForeignAudio() {
    clock_.reset();
    auto guard = loop_->lock();
    pa_context_set_subscribe_callback(loop_->context(), nullptr, nullptr);
    for (auto* operation : pending_) {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    for (auto& recording : recordings_) close_recording(*recording);
}

Result<void> PulseForeignAudio::start() {
    {
        auto guard = loop_->lock();
        running_ = true;
    }
    return clock_->start();
}

Result<void> PulseForeignAudio::stop() {
    auto stopped = clock_->stop();
    auto guard = loop_->lock();
    running_ = false;
    return stopped;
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

void PulseForeignAudio::on_tick(std::size_t bytes) {
    if (!running_) return;
    owed_ += bytes / sizeof(float);
    while (owed_ >= span_) {
        owed_ -= span_;
        const auto sum = mix_.tick(span_);
        on_fragment_(sum.data(), sum.size() * sizeof(float));
    }
    std::erase_if(recordings_, [&](const auto& recording) {
        if (mix_.contains(recording->input)) return false;
        close_recording(*recording);
        return true;
    });
}

void PulseForeignAudio::consider(const pa_sink_input_info& info) {
    const StreamOwner owner{property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
                            property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
                            property(info.proplist, PA_PROP_APPLICATION_NAME)};
    const bool wanted = info.sink == sink_index_ && !own_.owns(owner);
    const bool recorded = mix_.contains(info.index);
    if (wanted && !recorded) record(info.index);
    if (!wanted && recorded) forget(info.index);
}

void PulseForeignAudio::record(std::uint32_t input) {
    if (recordings_.size() >= kMaxRecordedInputs) return;
    // Each input's recording has a connection of its own (served by the same event thread):
    // PipeWire's server holds back, for a second and more, one of several such recordings made
    // on one connection, and delivers it in a burst later.
    auto recording = std::make_unique<InputRecording>(InputRecording{this, input});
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
    if (pa_context_get_state(context) != PA_CONTEXT_READY || recording->stream) return;
    const pa_sample_spec& sample = recording->owner->sample_;
    pa_stream* stream = pa_stream_new(context, "Quorvel capture", &sample, nullptr);
    if (!stream) return;
    // Set before connecting: the server then records this one input instead of the whole sink.
    if (pa_stream_set_monitor_stream(stream, recording->input) < 0) {
        pa_stream_unref(stream);
        return;
    }
    pa_stream_set_read_callback(stream, on_input_read, recording);
    const pa_buffer_attr attr = fragment_buffer(sample);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    // A recording that fails (the input went at once) delivers nothing and goes with the
    // input's removal.
    if (pa_stream_connect_record(stream, recording->owner->monitor_.c_str(), &attr, flags) < 0) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    }
    recording->stream = stream;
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
        if (fragment && self->running_) {
            self->mix_.push(recording->input, {static_cast<const float*>(fragment), bytes / sizeof(float)});
        }
        pa_stream_drop(stream);
    }
}

}  // namespace quorvel::platform::pulse
