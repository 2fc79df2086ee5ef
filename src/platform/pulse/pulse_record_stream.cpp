/*
 * Records from one source of the sound server and passes its fragments to a callback. `open`
 * connects the stream corked and waits until the server accepts or refuses it, then `start` and
 * `stop` uncork and cork it through `cork`. The library runs `on_state` and `on_read` on the event
 * thread with the object as their data. The loop's lock keeps that thread apart from callers.
 */
#include "platform/pulse/pulse_record_stream.hpp"

namespace quorvel::platform::pulse {

pa_buffer_attr fragment_buffer(const pa_sample_spec& sample) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Counted in whole sample frames: at 48000 Hz, one channel, float, 40 ms is 1920 frames of 4
    // bytes, so 7680 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample));
    // These three fields matter only for playback.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    return attr;
}

PulseRecordStream::PulseRecordStream(PulseMainLoopPtr loop, FragmentCallback on_fragment,
                                     StreamFailureCallback on_failure)
    : loop_(std::move(loop)), on_fragment_(std::move(on_fragment)), on_failure_(std::move(on_failure)) {}

Result<std::unique_ptr<PulseRecordStream>> PulseRecordStream::open(PulseMainLoopPtr loop, const std::string& source,
                                                                   const pa_sample_spec& sample,
                                                                   FragmentCallback on_fragment,
                                                                   StreamFailureCallback on_failure) {
    // Declared before the guard, so an early return releases the lock first and the destructor
    // then takes it for itself.
    std::unique_ptr<PulseRecordStream> self(new PulseRecordStream(loop, std::move(on_fragment), std::move(on_failure)));
    auto guard = loop->lock();
    if (!loop->connected()) return fail("the sound server connection is gone: " + loop->last_error());
    self->stream_ = pa_stream_new(loop->context(), "Quorvel capture", &sample, nullptr);
    if (!self->stream_) return fail("cannot create a recording stream: " + loop->last_error());
    pa_stream_set_state_callback(self->stream_, on_state, self.get());
    pa_stream_set_read_callback(self->stream_, on_read, self.get());

    const pa_buffer_attr attr = fragment_buffer(sample);
    // With PA_STREAM_ADJUST_LATENCY the server also tunes the source's own latency to the fragment
    // size.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(self->stream_, source.c_str(), &attr, flags) < 0) {
        return fail("cannot record from " + source + ": " + loop->last_error());
    }
    // `on_state` signals each state change, which wakes this wait to test again.
    const bool ready = loop->wait([&] { return pa_stream_get_state(self->stream_) != PA_STREAM_CREATING; });
    if (!ready) return fail("cannot record from " + source + ": no answer from the sound server");
    if (pa_stream_get_state(self->stream_) != PA_STREAM_READY) {
        return fail("cannot record from " + source + ": " + loop->last_error());
    }
    // Set only now, so a failure during setup is returned from here and not also reported through
    // the callback.
    self->report_failure_ = true;
    return self;
}

PulseRecordStream::~PulseRecordStream() {
    if (!stream_) return;
    auto guard = loop_->lock();
    // Callbacks go first, so that disconnecting cannot call into an object being destroyed.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    const auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

Result<void> PulseRecordStream::start() {
    auto guard = loop_->lock();
    return cork(false, "starting the recording");
}

Result<void> PulseRecordStream::stop() {
    auto guard = loop_->lock();
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return {};
    return cork(true, "stopping the recording");
}

// The caller holds the loop's lock.
Result<void> PulseRecordStream::cork(bool corked, const std::string& what) {
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(what + " failed: the stream has ended");
    return loop_->finish(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr), what);
}

void PulseRecordStream::on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    self->loop_->signal();
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && self->report_failure_) {
        // Cleared before the call, so the failure is reported once.
        self->report_failure_ = false;
        self->on_failure_(self->loop_->stream_loss());
    }
}

void PulseRecordStream::on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    const void* fragment = nullptr;
    std::size_t bytes = 0;
    // Drains whatever is queued; zero bytes means the queue is empty, and then nothing may be
    // dropped.
    while (pa_stream_peek(stream, &fragment, &bytes) == 0 && bytes > 0) {
        // A hole (no data for `bytes`) carries no samples to pass on.
        if (fragment) self->on_fragment_(fragment, bytes);
        // Peeking does not advance the stream, so a hole must be dropped too. The fragment's
        // memory is valid only until here.
        pa_stream_drop(stream);
    }
}

}  // namespace quorvel::platform::pulse
