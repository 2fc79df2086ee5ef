#include "audio/audio_queue.hpp"

#include <atomic>

#include "platform/wakeup.hpp"

namespace quorvel::audio {

namespace detail {

// A bounded multi-producer queue after Dmitry Vyukov's design: each slot carries a sequence
// number, so producers claim slots with one compare-and-swap and never wait on each other.
// Sequences count in steps of two (2 * position: free for that position, one more: filled), so
// that a filled slot never reads as free for the next round, even with a single slot.
template <class Item>
struct QueueState {
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        Item chunk;
    };

    explicit QueueState(std::size_t capacity, std::shared_ptr<platform::Wakeup> wake)
        : slots(capacity), wakeup(std::move(wake)) {
        for (std::size_t i = 0; i < capacity; ++i) slots[i].sequence.store(2 * i, std::memory_order_relaxed);
    }

    bool push(Item&& chunk) noexcept {
        const std::size_t capacity = slots.size();
        std::size_t pos = enqueue_pos.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots[pos % capacity];
            std::size_t seq = slot.sequence.load(std::memory_order_acquire);
            auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(2 * pos);
            if (diff == 0) {
                if (enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    slot.chunk = std::move(chunk);
                    slot.sequence.store(2 * pos + 1, std::memory_order_seq_cst);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // full
            } else {
                pos = enqueue_pos.load(std::memory_order_relaxed);
            }
        }
    }

    // Only the single consumer calls these. False when empty, or while a producer is mid-write.
    bool next_filled() const {
        const Slot& slot = slots[dequeue_pos % slots.size()];
        return slot.sequence.load(std::memory_order_seq_cst) == 2 * dequeue_pos + 1;
    }

    std::optional<Item> pop() {
        const std::size_t capacity = slots.size();
        Slot& slot = slots[dequeue_pos % capacity];
        if (!next_filled()) return std::nullopt;
        Item chunk = std::move(slot.chunk);
        slot.chunk = Item();
        slot.sequence.store(2 * (dequeue_pos + capacity), std::memory_order_release);
        ++dequeue_pos;
        return chunk;
    }

    // Tells a sleeping consumer that the queue is closed. The signal must not be skipped, since
    // the consumer may be past its check of the sender count.
    void last_sender_gone() noexcept {
        consumer_waiting.store(false, std::memory_order_seq_cst);
        wakeup->signal();
    }

    // Wakes the consumer only if it said it is about to sleep, to spare the system call.
    void notify() noexcept {
        if (consumer_waiting.load(std::memory_order_seq_cst) &&
            consumer_waiting.exchange(false, std::memory_order_seq_cst)) {
            wakeup->signal();
        }
    }

    std::vector<Slot> slots;
    std::atomic<std::size_t> enqueue_pos{0};
    std::size_t dequeue_pos = 0;
    std::atomic<std::size_t> senders{1};
    std::atomic<bool> receiver_alive{true};
    std::atomic<bool> consumer_waiting{false};
    std::shared_ptr<platform::Wakeup> wakeup;
};

}  // namespace detail

template <class Item>
QueueSender<Item>::QueueSender(std::shared_ptr<detail::QueueState<Item>> state) noexcept : handle_(std::move(state)) {}

template <class Item>
QueueSender<Item>::QueueSender(const QueueSender& other) noexcept = default;

template <class Item>
QueueSender<Item>::QueueSender(QueueSender&& other) noexcept = default;

template <class Item>
QueueSender<Item>& QueueSender<Item>::operator=(QueueSender other) noexcept {
    handle_ = std::move(other.handle_);
    return *this;
}

template <class Item>
QueueSender<Item>::~QueueSender() = default;

template <class Item>
bool QueueSender<Item>::try_send(Item&& chunk) noexcept {
    const auto& state = handle_.state();
    if (!state || !state->receiver_alive.load(std::memory_order_acquire)) return false;
    if (!state->push(std::move(chunk))) return false;
    state->notify();
    return true;
}

template <class Item>
struct QueueReceiver<Item>::Impl {
    std::shared_ptr<detail::QueueState<Item>> state;
    platform::WakeupWaiter waiter;
};

template <class Item>
QueueReceiver<Item>::QueueReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
template <class Item>
QueueReceiver<Item>::QueueReceiver(QueueReceiver&&) noexcept = default;
template <class Item>
QueueReceiver<Item>& QueueReceiver<Item>::operator=(QueueReceiver&&) noexcept = default;

template <class Item>
QueueReceiver<Item>::~QueueReceiver() {
    if (impl_) impl_->state->receiver_alive.store(false, std::memory_order_release);
}

template <class Item>
std::optional<Item> QueueReceiver<Item>::try_receive() {
    return impl_->state->pop();
}

template <class Item>
bool QueueReceiver<Item>::closed_and_empty() {
    auto& state = *impl_->state;
    if (state.senders.load(std::memory_order_seq_cst) != 0) return false;
    return !state.next_filled();
}

template <class Item>
boost::asio::awaitable<std::optional<Item>> QueueReceiver<Item>::receive() {
    auto& state = *impl_->state;
    for (;;) {
        if (auto chunk = state.pop()) co_return chunk;
        if (state.senders.load(std::memory_order_seq_cst) == 0) {
            // Chunks published before the last sender left are still taken.
            co_return state.pop();
        }
        state.consumer_waiting.store(true, std::memory_order_seq_cst);
        if (auto chunk = state.pop()) {
            state.consumer_waiting.store(false, std::memory_order_relaxed);
            co_return chunk;
        }
        if (state.senders.load(std::memory_order_seq_cst) == 0) continue;
        co_await impl_->waiter.wait();
    }
}

template <class Item>
Result<std::pair<QueueSender<Item>, QueueReceiver<Item>>> make_queue(std::size_t capacity) {
    auto wakeup = platform::Wakeup::create();
    if (!wakeup) return wakeup.failure();
    auto state = std::make_shared<detail::QueueState<Item>>(capacity == 0 ? 1 : capacity, *wakeup);
    QueueReceiver<Item> receiver(std::make_unique<typename QueueReceiver<Item>::Impl>(
        typename QueueReceiver<Item>::Impl{state, platform::WakeupWaiter(*wakeup)}));
    return std::pair<QueueSender<Item>, QueueReceiver<Item>>(QueueSender<Item>(state), std::move(receiver));
}

template class QueueSender<AudioChunk>;
template class QueueReceiver<AudioChunk>;
template class QueueSender<TimedSamples>;
template class QueueReceiver<TimedSamples>;
template Result<std::pair<AudioSender, AudioReceiver>> make_queue<AudioChunk>(std::size_t);
template Result<std::pair<TimedSender, TimedReceiver>> make_queue<TimedSamples>(std::size_t);

}  // namespace quorvel::audio
