#pragma once
// A speaker's audio while it has no connection to the proxy: kept in order and sent first once
// it is connected again. Bounded in bytes: past the bound the oldest chunks go, since the
// recognizer can make the most of the newest audio, and the dropped bytes are counted so that
// the page can be told how much of the gap was lost.

#include <cstddef>
#include <deque>
#include <optional>

#include "audio/audio_queue.hpp"

namespace quorvel::stream {

// 16 kHz mono 16-bit PCM.
inline constexpr std::size_t kAudioBytesPerSecond = 32000;

class AudioBacklog {
public:
    explicit AudioBacklog(std::size_t limit_bytes);

    // The newest chunk, at the back; the oldest make room when the bound is passed.
    void push_back(audio::AudioChunk chunk);
    // A chunk taken out but not delivered goes back where it was, ahead of the rest. It is
    // never dropped for this: it was within the bound when it was taken.
    void push_front(audio::AudioChunk chunk);
    std::optional<audio::AudioChunk> pop_front();

    bool empty() const { return chunks_.empty(); }
    std::size_t bytes() const { return bytes_; }
    // Bytes dropped since the last call.
    std::size_t take_dropped_bytes();

private:
    std::size_t limit_;
    std::deque<audio::AudioChunk> chunks_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace quorvel::stream
