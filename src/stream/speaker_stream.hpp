#pragma once
// Everything of one speaker's streaming task that outlives a connection to the proxy: the
// speaker's audio queue and stop signal, the audio kept while disconnected, the warnings the
// page gets about the connection, and the transcripts waiting for the backend. Used on the
// task's strand only.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/streaming.hpp"
#include "stream/audio_backlog.hpp"
#include "stream/connection_warnings.hpp"
#include "stream/stream_settings.hpp"
#include "stream/transcript_forwarder.hpp"

namespace quorvel::stream {

struct SpeakerStream {
    SpeakerStream(audio::StreamInputs& inputs, const StreamSettings& settings, boost::asio::any_io_executor executor);

    // Until it is cancelled: every chunk that comes goes to the backlog, so that the audio queue
    // never fills while no connection takes the audio.
    boost::asio::awaitable<void> collect_gap();
    // Records whether a stop message came (false when the wait was cancelled).
    boost::asio::awaitable<void> watch_stop(bool& stopped);

    platform::AppHandlePtr app;
    audio::Speaker speaker;
    std::string provider;
    std::string language;
    audio::AudioReceiver queue;
    audio::StopReceiver stop;
    const StreamSettings& settings;
    AudioBacklog backlog;
    ConnectionWarnings warnings;
    TranscriptForwarder forwarder;
    bool queue_open = true;
    // The stop message was taken while a connection was being opened; the send loop acts on it.
    bool stop_seen = false;
};

}  // namespace quorvel::stream
