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
    std::size_t senders = 1;
    std::atomic<bool> closed{false};
};

}  // namespace detail

StopSender StopSender::create(asio::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<detail::StopSignalState>();
    state->executor = std::move(executor);
    state->capacity = capacity;
    return StopSender(std::move(state));
}

StopSender::StopSender(std::shared_ptr<detail::StopSignalState> state) : state_(std::move(state)) {}

StopSender::StopSender(const StopSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard guard(state_->lock);
        ++state_->senders;
    }
}

StopSender::StopSender(StopSender&& other) noexcept : state_(std::move(other.state_)) {}

StopSender& StopSender::operator=(StopSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

StopSender::~StopSender() { release(); }

void StopSender::release() noexcept {
    if (!state_) return;
    std::vector<std::shared_ptr<Channel>> to_close;
    {
        std::lock_guard guard(state_->lock);
        if (--state_->senders == 0) {
            state_->closed.store(true, std::memory_order_release);
            to_close = state_->receivers;
        }
    }
    for (auto& channel : to_close) channel->close();
    state_.reset();
}

void StopSender::send() {
    std::vector<std::shared_ptr<Channel>> receivers;
    {
        std::lock_guard guard(state_->lock);
        receivers = state_->receivers;
    }
    for (auto& channel : receivers) channel->try_send(boost::system::error_code{});
}

struct StopReceiver::Impl {
    std::shared_ptr<detail::StopSignalState> state;
    std::shared_ptr<Channel> channel;
};

StopReceiver StopSender::subscribe() {
    auto channel = std::make_shared<Channel>(state_->executor, state_->capacity);
    {
        std::lock_guard guard(state_->lock);
        state_->receivers.push_back(channel);
    }
    return StopReceiver(std::make_unique<StopReceiver::Impl>(StopReceiver::Impl{state_, channel}));
}

StopReceiver::StopReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StopReceiver::StopReceiver(StopReceiver&&) noexcept = default;
StopReceiver& StopReceiver::operator=(StopReceiver&&) noexcept = default;
StopReceiver::~StopReceiver() = default;

bool StopReceiver::ready() const {
    return impl_->channel->ready() || impl_->state->closed.load(std::memory_order_acquire);
}

asio::awaitable<bool> StopReceiver::wait() {
    // A message and the closing both count as a stop.
    auto [error] = co_await impl_->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return error != asio::experimental::error::channel_cancelled&& error != asio::error::operation_aborted;
}

}  // namespace quorvel::audio
