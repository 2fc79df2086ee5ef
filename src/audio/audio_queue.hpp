#pragma once
// The bounded queue that carries audio chunks from a source's capture thread to its streaming
// task (and, for the echo canceller, timed samples from the system audio to the microphone's
// stage). Producers never wait and never lock: a full or closed queue drops the item. The one
// consumer sleeps until an item or the closing arrives, without polling.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/last_sender.hpp"
#include "audio/timed_samples.hpp"
#include "util/result.hpp"

namespace quorvel::audio {

// 16 kHz mono signed 16-bit little-endian PCM, one captured buffer, no header.
using AudioChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kAudioQueueCapacity = 200;

namespace detail {
template <class Item>
struct QueueState;
}

template <class Item>
class QueueSender;
template <class Item>
class QueueReceiver;

template <class Item>
Result<std::pair<QueueSender<Item>, QueueReceiver<Item>>> make_queue(std::size_t capacity);

// Copies share the queue; the queue closes for its consumer when the last copy is gone.
template <class Item>
class QueueSender {
public:
    QueueSender(const QueueSender& other) noexcept;
    QueueSender(QueueSender&& other) noexcept;
    QueueSender& operator=(QueueSender other) noexcept;
    ~QueueSender();

    // True when the item was queued; false when the queue is full or its consumer is gone.
    bool try_send(Item&& item) noexcept;

private:
    friend Result<std::pair<QueueSender, QueueReceiver<Item>>> make_queue<Item>(std::size_t);
    explicit QueueSender(std::shared_ptr<detail::QueueState<Item>> state) noexcept;
    LastSenderHandle<detail::QueueState<Item>> handle_;
};

template <class Item>
class QueueReceiver {
public:
    QueueReceiver(QueueReceiver&&) noexcept;
    QueueReceiver& operator=(QueueReceiver&&) noexcept;
    ~QueueReceiver();

    // The oldest item, if one is queued.
    std::optional<Item> try_receive();
    // True once every sender is gone and nothing is left to take.
    bool closed_and_empty();
    // The next item, or nothing once the queue is closed and drained.
    boost::asio::awaitable<std::optional<Item>> receive();

private:
    friend Result<std::pair<QueueSender<Item>, QueueReceiver>> make_queue<Item>(std::size_t);
    struct Impl;
    explicit QueueReceiver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Instantiated for these two items only (audio_queue.cpp).
extern template class QueueSender<AudioChunk>;
extern template class QueueReceiver<AudioChunk>;
extern template class QueueSender<TimedSamples>;
extern template class QueueReceiver<TimedSamples>;

using AudioSender = QueueSender<AudioChunk>;
using AudioReceiver = QueueReceiver<AudioChunk>;
using TimedSender = QueueSender<TimedSamples>;
using TimedReceiver = QueueReceiver<TimedSamples>;

inline Result<std::pair<AudioSender, AudioReceiver>> make_audio_queue(std::size_t capacity = kAudioQueueCapacity) {
    return make_queue<AudioChunk>(capacity);
}

}  // namespace quorvel::audio
