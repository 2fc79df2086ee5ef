#pragma once
// Capture of the computer's own audio output. The shape follows a screen-capture framework:
// shareable content lists the outputs, a stream is made for one output with a configuration,
// stream outputs receive sample buffers on a serial queue of the backend's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quorvel::platform {

// An output the computer plays through (a sound server's sink), by its name.
struct OutputDevice {
    std::string name;
};

struct ShareableContent {
    std::vector<OutputDevice> outputs;
};

struct SystemAudioStreamConfig {
    // A screen-capture framework captures audio only as part of a video stream of a display:
    // these ask for the smallest and slowest video it allows, which nobody reads. No Linux
    // backend reads them; a sound server records its outputs without any video.
    std::uint32_t width = 2;
    std::uint32_t height = 2;
    std::uint32_t minimum_frame_interval_seconds = 1;
    // Such a framework records audio only when asked; the sound server's backends always do.
    bool captures_audio = true;
    // Leaves the application's own sound (the page's) out of what is captured.
    bool excludes_current_process_audio = true;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channel_count = 1;
};

enum class OutputType { Screen, Audio };

// One buffer of a sample buffer's audio buffer list: raw bytes as the backend delivered them.
struct AudioBufferView {
    const void* data = nullptr;
    std::size_t byte_size = 0;
    std::uint32_t channels = 1;
};

class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // `buffers` is null when the sample buffer carries no audio buffer list.
    virtual void on_sample_buffer(OutputType type, const std::span<const AudioBufferView>* buffers) = 0;
};

// Told when a started stream stops by itself (its device went away, the server died), at most
// once per stream, on a thread of the backend's. It must not block.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void did_stop_with_error(const std::string& error) = 0;
};

// Destroying the stream releases its outputs and its delegate; no delegate call runs after.
class SystemAudioStream {
public:
    virtual ~SystemAudioStream() = default;
    virtual Result<void> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type) = 0;
    // Both block until the backend reports completion.
    virtual Result<void> start_capture() = 0;
    virtual Result<void> stop_capture() = 0;

    // Set before start_capture; kept for the stream's life.
    void set_delegate(std::shared_ptr<StreamDelegate> delegate) { delegate_ = std::move(delegate); }

protected:
    // For backends: the stream has stopped on its own.
    void stopped_with_error(const std::string& error) const {
        if (delegate_) delegate_->did_stop_with_error(error);
    }

private:
    std::shared_ptr<StreamDelegate> delegate_;
};

class SystemAudioCapture {
public:
    virtual ~SystemAudioCapture() = default;
    // May block: callers run it on the blocking pool.
    virtual Result<ShareableContent> shareable_content() = 0;
    virtual std::unique_ptr<SystemAudioStream> create_stream(const OutputDevice& output,
                                                             const SystemAudioStreamConfig& config) = 0;
};

using SystemAudioCapturePtr = std::shared_ptr<SystemAudioCapture>;

// Whether this process may capture the screen and its audio.
class ScreenCaptureAccess {
public:
    virtual ~ScreenCaptureAccess() = default;
    // Answers without asking the user.
    virtual bool preflight() = 0;
    // Asks the system (which may show a dialog) and answers whether access is granted.
    virtual bool request() = 0;
};

using ScreenCaptureAccessPtr = std::shared_ptr<ScreenCaptureAccess>;

// Access that is always granted, for backends whose capture needs no permission (a sound
// server's monitor, a file).
ScreenCaptureAccessPtr granted_screen_access();

}  // namespace quorvel::platform
