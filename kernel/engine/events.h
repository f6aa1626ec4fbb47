#pragma once
// The event channel: a ring of the last 512 events that every subscriber reads at its own pace.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/context.h"

namespace vuo {

struct EventRing {
    static constexpr std::size_t capacity = 512;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Event> events;     // the newest `capacity` events
    std::uint64_t next_seq = 0;   // sequence number of the next event sent
    bool closed = false;
    // Readers that must not hold a thread waiting (event streams) ask to be woken instead.
    std::mutex wake_mutex;
    std::map<std::uint64_t, std::function<void()>> wakers;
    std::uint64_t next_waker = 1;
};

struct EventRead {
    enum class Kind { event, missed, closed, timeout } kind = Kind::timeout;
    Event event;
    std::uint64_t missed = 0;
};

class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventRing> ring);
    // Waits up to the timeout for the next event. A receiver that fell behind first learns how many it
    // missed, then goes on with the oldest event still held.
    EventRead read(std::chrono::milliseconds timeout);
    EventRead try_read() { return read(std::chrono::milliseconds(0)); }

private:
    std::shared_ptr<EventRing> ring_;
    std::uint64_t next_;
};

class EventChannel {
public:
    EventChannel() : ring_(std::make_shared<EventRing>()) {}
    ~EventChannel() { close(); }
    void send(const Event& event);  // never waits
    EventReceiver subscribe() const { return EventReceiver(ring_); }
    void close();
    // `wake` runs on the sender's thread after each send and at close, outside the ring's lock; it must be
    // short and must not add or remove wakers. Once remove_waker returns, it is never called again.
    std::uint64_t add_waker(std::function<void()> wake) const;
    void remove_waker(std::uint64_t id) const;

private:
    std::shared_ptr<EventRing> ring_;
};

}  // namespace vuo
