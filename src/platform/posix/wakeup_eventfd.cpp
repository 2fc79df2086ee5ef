/*
 * Wakes a waiting coroutine through an eventfd counter. signal() adds one to the counter, and
 * wait() reads it through asio on a duplicate descriptor that shares the same counter. A signal
 * sent before the wait stays in the counter, so the next wait returns at once.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/wakeup.hpp"

namespace quorvel::platform {

namespace asio = boost::asio;

Result<std::shared_ptr<Wakeup>> Wakeup::create() {
    // Without semaphore mode a read takes the whole count and resets it to zero: three signals
    // before a wait end one wait, not three.
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return fail(std::string("cannot create an event descriptor: ") + std::strerror(errno));
    return std::shared_ptr<Wakeup>(new Wakeup(fd));
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::signal() noexcept {
    std::uint64_t one = 1;
    // A full counter (EAGAIN) already means "signalled".
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
}

// A pending read writes into `counter`; on the heap its address stays the same when the waiter is
// moved.
struct WakeupWaiter::State {
    std::shared_ptr<Wakeup> wakeup;
    std::optional<asio::posix::stream_descriptor> descriptor;
    std::uint64_t counter = 0;
};

WakeupWaiter::WakeupWaiter(std::shared_ptr<Wakeup> wakeup) : state_(std::make_unique<State>()) {
    state_->wakeup = std::move(wakeup);
}
WakeupWaiter::~WakeupWaiter() = default;
WakeupWaiter::WakeupWaiter(WakeupWaiter&&) noexcept = default;
WakeupWaiter& WakeupWaiter::operator=(WakeupWaiter&&) noexcept = default;

asio::awaitable<void> WakeupWaiter::wait() {
    if (!state_->descriptor) {
        // A duplicate, so that the descriptor's owner here never closes the producers' handle.
        int fd = ::dup(state_->wakeup->native_handle());
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
        // Bound to the executor of the first coroutine that waits; later waits reuse it.
        state_->descriptor.emplace(co_await asio::this_coro::executor, fd);
    }
    co_await state_->descriptor->async_read_some(asio::buffer(&state_->counter, sizeof state_->counter),
                                                 asio::use_awaitable);
}

}  // namespace quorvel::platform
