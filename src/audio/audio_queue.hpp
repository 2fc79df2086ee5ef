#pragma once
// The bounded queue that carries audio chunks from a source's capture thread to its streaming
// task. Producers never wait and never lock: a full or closed queue drops the chunk. The one
// consumer sleeps until a chunk or the closing arrives, without polling.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"

namespace quorvel::audio {

// 16 kHz mono signed 16-bit little-endian PCM, one captured buffer, no header.
using AudioChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kAudioQueueCapacity = 200;

namespace detail {
struct AudioQueueState;
}

// Copies share the queue; the queue closes for its consumer when the last copy is gone.
class AudioSender {
public:
    AudioSender(const AudioSender& other) noexcept;
    AudioSender(AudioSender&& other) noexcept;
    AudioSender& operator=(AudioSender other) noexcept;
    ~AudioSender();

    // True when the chunk was queued; false when the queue is full or its consumer is gone.
    bool try_send(AudioChunk&& chunk) noexcept;

private:
    friend Result<std::pair<AudioSender, class AudioReceiver>> make_audio_queue(std::size_t);
    explicit AudioSender(std::shared_ptr<detail::AudioQueueState> state) noexcept;
    void release() noexcept;
    std::shared_ptr<detail::AudioQueueState> state_;
};

class AudioReceiver {
public:
    AudioReceiver(AudioReceiver&&) noexcept;
    AudioReceiver& operator=(AudioReceiver&&) noexcept;
    ~AudioReceiver();

    // The oldest chunk, if one is queued.
    std::optional<AudioChunk> try_receive();
    // True once every sender is gone and nothing is left to take.
    bool closed_and_empty();
    // The next chunk, or nothing once the queue is closed and drained.
    boost::asio::awaitable<std::optional<AudioChunk>> receive();

private:
    friend Result<std::pair<AudioSender, AudioReceiver>> make_audio_queue(std::size_t);
    struct Impl;
    explicit AudioReceiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

Result<std::pair<AudioSender, AudioReceiver>> make_audio_queue(std::size_t capacity = kAudioQueueCapacity);

}  // namespace quorvel::audio
