/*
 * Each subscriber gets its own bounded channel, so a message taken by one receiver is not lost to
 * another. Copies of a sender share one state: subscribe() adds a channel to it, send() posts to
 * the channels present at that moment, and last_sender_gone() closes them. A receiver that
 * subscribes after a send() does not get that message.
 */
#include "audio/stop_signal.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::audio {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {

struct StopSignalState {
    asio::any_io_executor executor;
    std::size_t capacity;
    std::mutex lock;
    std::vector<std::shared_ptr<Channel>> receivers;
    std::atomic<std::size_t> senders{1};
    std::atomic<bool> closed{false};

    // Subscribing takes a live sender, so no receiver is added after this.
    void last_sender_gone() noexcept {
        std::vector<std::shared_ptr<Channel>> to_close;
        {
            std::lock_guard guard(lock);
            closed.store(true, std::memory_order_release);
            // Closing works on a copy after the lock is released, so nothing close() sets off runs
            // with the lock held.
            to_close = receivers;
        }
        for (auto& channel : to_close) channel->close();
    }
};

}  // namespace detail

StopSender StopSender::create(asio::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<detail::StopSignalState>();
    state->executor = std::move(executor);
    state->capacity = capacity;
    return StopSender(std::move(state));
}

StopSender::StopSender(std::shared_ptr<detail::StopSignalState> state) : handle_(std::move(state)) {}
StopSender::StopSender(const StopSender& other) noexcept = default;
StopSender::StopSender(StopSender&& other) noexcept = default;

StopSender& StopSender::operator=(StopSender other) noexcept {
    // Taking `other` by value lets one operator serve copy and move assignment; the copy exists
    // before the old handle is replaced.
    handle_ = std::move(other.handle_);
    return *this;
}

StopSender::~StopSender() = default;

void StopSender::send() {
    auto& state = *handle_.state();
    std::vector<std::shared_ptr<Channel>> receivers;
    {
        std::lock_guard guard(state.lock);
        receivers = state.receivers;
    }
    // A full channel refuses the message without blocking. At the default capacity of 4, a fifth
    // send() to a receiver that has read nothing is dropped, but the four queued ones already tell
    // it to stop.
    for (auto& channel : receivers) channel->try_send(boost::system::error_code{});
}

struct StopReceiver::Impl {
    std::shared_ptr<detail::StopSignalState> state;
    std::shared_ptr<Channel> channel;
};

StopReceiver StopSender::subscribe() {
    const auto& state = handle_.state();
    auto channel = std::make_shared<Channel>(state->executor, state->capacity);
    {
        std::lock_guard guard(state->lock);
        state->receivers.push_back(channel);
    }
    // The receiver shares ownership of the state, so `closed` stays readable after the senders are
    // gone.
    return StopReceiver(std::make_unique<StopReceiver::Impl>(StopReceiver::Impl{state, channel}));
}

StopReceiver::StopReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StopReceiver::StopReceiver(StopReceiver&&) noexcept = default;
StopReceiver& StopReceiver::operator=(StopReceiver&&) noexcept = default;
StopReceiver::~StopReceiver() = default;

bool StopReceiver::ready() const {
    // Nothing is consumed here: a queued message is still there for the next wait().
    return impl_->channel->ready() || impl_->state->closed.load(std::memory_order_acquire);
}

asio::awaitable<bool> StopReceiver::wait() {
    // A message and the closing both count as a stop.
    auto [error] = co_await impl_->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    // as_tuple hands the error over as a value instead of throwing, so a closed channel reaches
    // this test and yields true.
    co_return error != asio::experimental::error::channel_cancelled&& error != asio::error::operation_aborted;
}

}  // namespace quorvel::audio
