/*
 * Passes events from senders to receivers through one shared ring. A send appends under the ring's
 * mutex, then rouses blocked reads through the condition variable and the other readers through
 * their wakers. Each receiver holds only its next sequence number and works out from it whether an
 * event is waiting, was dropped, or the channel has closed.
 */
#include "kernel/engine/events.h"

namespace vuo {

// Holding wake_mutex for the whole round makes remove_waker wait until running callbacks are done;
// a callback that added or removed a waker would lock the same mutex twice.
static void wake_all(EventRing& ring) {
    std::lock_guard<std::mutex> g(ring.wake_mutex);
    for (auto& [id, wake] : ring.wakers) wake();
}

void EventChannel::send(const Event& event) {
    {
        std::lock_guard<std::mutex> g(ring_->mutex);
        if (ring_->closed) return;
        ring_->events.push_back(event);
        if (ring_->events.size() > EventRing::capacity) ring_->events.pop_front();
        ++ring_->next_seq;
    }
    ring_->changed.notify_all();
    wake_all(*ring_);
}

void EventChannel::close() {
    {
        std::lock_guard<std::mutex> g(ring_->mutex);
        ring_->closed = true;
    }
    ring_->changed.notify_all();
    wake_all(*ring_);
}

std::uint64_t EventChannel::add_waker(std::function<void()> wake) const {
    std::lock_guard<std::mutex> g(ring_->wake_mutex);
    std::uint64_t id = ring_->next_waker++;
    ring_->wakers.emplace(id, std::move(wake));
    return id;
}

void EventChannel::remove_waker(std::uint64_t id) const {
    std::lock_guard<std::mutex> g(ring_->wake_mutex);
    ring_->wakers.erase(id);
}

EventReceiver::EventReceiver(std::shared_ptr<EventRing> ring) : ring_(std::move(ring)) {
    std::lock_guard<std::mutex> g(ring_->mutex);
    // A new receiver starts after everything already sent.
    next_ = ring_->next_seq;
}

EventRead EventReceiver::read(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(ring_->mutex);
    auto ready = [&] { return ring_->closed || next_ < ring_->next_seq; };
    if (!ready()) ring_->changed.wait_for(lk, timeout, ready);
    EventRead out;
    // Events still held are delivered before a close is reported.
    if (next_ < ring_->next_seq) {
        // With next_seq 600 and 512 events held, the oldest is 88; a receiver at 50 is told it
        // missed 38 and goes on at 88.
        std::uint64_t oldest = ring_->next_seq - ring_->events.size();
        if (next_ < oldest) {
            out.kind = EventRead::Kind::missed;
            out.missed = oldest - next_;
            next_ = oldest;
            return out;
        }
        out.kind = EventRead::Kind::event;
        out.event = ring_->events[static_cast<std::size_t>(next_ - oldest)];
        ++next_;
        return out;
    }
    out.kind = ring_->closed ? EventRead::Kind::closed : EventRead::Kind::timeout;
    return out;
}

}  // namespace vuo
