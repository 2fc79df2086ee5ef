#pragma once
// A recording stream on one source of the sound server. Every fragment the server delivers is
// handed over as it arrives, on the connection's event thread; a stream that fails (the
// source went away, the server died) is reported once through the error callback.

#include <pulse/sample.h>
#include <pulse/stream.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/pulse/pulse_main_loop.hpp"
#include "util/result.hpp"

namespace quorvel::platform::pulse {

// About 40 ms per fragment: short enough for live transcription, long enough that a fragment
// costs little to pass on.
inline constexpr pa_usec_t kFragmentUsec = 40'000;

// A recording's buffer: fragments of kFragmentUsec, the rest as the server sees fit.
pa_buffer_attr fragment_buffer(const pa_sample_spec& sample);

using FragmentCallback = std::function<void(const void* data, std::size_t bytes)>;
using StreamFailureCallback = std::function<void(const std::string& error)>;

class PulseRecordStream {
public:
    // Connects, corked, to the source named `source`; it records nothing until `start`. The
    // stream stays on that source: when the source goes away the stream fails rather than
    // being moved to another one.
    static Result<std::unique_ptr<PulseRecordStream>> open(PulseMainLoopPtr loop, const std::string& source,
                                                           const pa_sample_spec& sample, FragmentCallback on_fragment,
                                                           StreamFailureCallback on_failure);
    // Disconnects; no callback runs once it has returned.
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    Result<void> start();
    // Succeeds also when the stream has already ended on the server's side: there is nothing
    // left to stop.
    Result<void> stop();

private:
    PulseRecordStream(PulseMainLoopPtr loop, FragmentCallback on_fragment, StreamFailureCallback on_failure);
    static void on_state(pa_stream* stream, void* self);
    static void on_read(pa_stream* stream, std::size_t bytes, void* self);
    Result<void> cork(bool corked, const std::string& what);

    PulseMainLoopPtr loop_;
    FragmentCallback on_fragment_;
    StreamFailureCallback on_failure_;
    pa_stream* stream_ = nullptr;
    // Failures are reported only for a stream that was running; under the loop's lock.
    bool report_failure_ = false;
};

}  // namespace quorvel::platform::pulse
