#pragma once
// Events on their way to the page, from any thread. The events of one turn of the UI loop go to
// the page together, and the next batch only once the page has run the one before: a page that
// falls behind slows nothing but itself. The queue is bounded; past its bound the oldest
// relays give way, and the events that end or break a session are never dropped.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::shell {

struct PageEvent {
    std::string name;
    nlohmann::json payload;
};

class EventPump : public std::enable_shared_from_this<EventPump> {
public:
    // Runs work on the UI thread, later (never in place).
    using Post = std::function<void(std::function<void()> work)>;
    // Hands a batch to the page on the UI thread; `taken` is called there once the page ran it.
    using Deliver = std::function<void(std::vector<PageEvent> batch, std::function<void()> taken)>;

    static constexpr std::size_t kDefaultCapacity = 256;

    static std::shared_ptr<EventPump> create(Post post, Deliver deliver, std::size_t capacity = kDefaultCapacity);

    // Callable from any thread; never waits for the page.
    void push(std::string_view event, nlohmann::json payload);

    // Events dropped so far because the page fell behind.
    std::size_t dropped() const;

private:
    EventPump(Post post, Deliver deliver, std::size_t capacity)
        : post_(std::move(post)), deliver_(std::move(deliver)), capacity_(capacity) {}

    void pump();
    void taken();

    const Post post_;
    const Deliver deliver_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<PageEvent> queue_;
    bool wake_posted_ = false;
    bool in_flight_ = false;
    std::size_t dropped_ = 0;
    std::size_t unreported_ = 0;  // dropped since the last warning
};

// "capture-stopped", "capture-error" and "capture-warning": a session's end and its failures.
bool never_dropped(std::string_view event);

}  // namespace quorvel::shell
