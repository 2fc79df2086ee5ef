/*
 * Queues events pushed from any thread and hands them to the page in batches, with one batch in
 * flight at a time. A push posts a wake to the UI thread, where pump moves the whole queue into
 * one delivery; taken then ends the flight and posts another pump if more events came meanwhile.
 * The mutex guards the queue, flags and counters, and is released before post_ or deliver_ runs,
 * so either may lead back into the pump.
 */
#include "shell/event_pump.hpp"

#include <algorithm>
#include <array>

#include "logging/log.hpp"

namespace quorvel::shell {

bool never_dropped(std::string_view event) {
    static constexpr std::array<std::string_view, 3> kKept = {"capture-stopped", "capture-error", "capture-warning"};
    return std::find(kKept.begin(), kKept.end(), event) != kKept.end();
}

std::shared_ptr<EventPump> EventPump::create(Post post, Deliver deliver, std::size_t capacity) {
    return std::shared_ptr<EventPump>(new EventPump(std::move(post), std::move(deliver), capacity));
}

void EventPump::push(std::string_view event, nlohmann::json payload) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // With a capacity of 2 and "capture-error", "a" waiting, a new "b" erases "a" and joins
        // the end. If both waiting events are kept ones, "b" itself is dropped, while another kept
        // event joins as a third: only kept events can take the queue past its bound.
        if (queue_.size() >= capacity_) {
            auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                       [](const PageEvent& queued) { return !never_dropped(queued.name); });
            // Only kept events waiting: the new relay is the one that goes, or a kept one joins.
            bool make_room = oldest != queue_.end();
            if (make_room || !never_dropped(event)) {
                ++dropped_;
                ++unreported_;
            }
            if (make_room) {
                queue_.erase(oldest);
            } else if (!never_dropped(event)) {
                return;
            }
        }
        queue_.push_back({std::string(event), std::move(payload)});
        // One wake serves many pushes; during a flight none is posted here, since taken does it.
        wake = !wake_posted_ && !in_flight_;
        wake_posted_ = wake_posted_ || wake;
    }
    if (wake)
        post_([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->pump();
        });
}

std::size_t EventPump::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void EventPump::pump() {
    std::vector<PageEvent> batch;
    std::size_t report = 0;
    {
        std::lock_guard lock(mutex_);
        wake_posted_ = false;
        // Events left here during a flight are not lost: taken finds them and posts the next pump.
        if (in_flight_ || queue_.empty()) return;
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        in_flight_ = true;
        // Drops are told once the page has caught up again, so a flood gives one warning.
        if (unreported_ > 0 && batch.size() < capacity_) std::swap(report, unreported_);
    }
    if (report > 0) {
        logging::target("shell").warn("the page fell behind: {} events for it were dropped", report);
    }
    deliver_(std::move(batch), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->taken();
    });
}

void EventPump::taken() {
    {
        std::lock_guard lock(mutex_);
        in_flight_ = false;
        if (queue_.empty() || wake_posted_) return;
        wake_posted_ = true;
    }
    // Not in place: `taken` may run inside the delivery itself.
    post_([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pump();
    });
}

}  // namespace quorvel::shell
