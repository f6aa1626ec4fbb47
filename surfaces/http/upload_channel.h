#pragma once
// The hand-over of a streamed request body from the network side to a writer on the pool: at most a fixed
// number of chunks wait; the writer blocks for the next one, the network side never blocks.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vuo {

struct UploadMessage {
    enum class Kind { chunk, interrupted, end } kind = Kind::end;
    std::string bytes;
};

class UploadChannel {
public:
    explicit UploadChannel(std::size_t capacity = 8) : capacity_(capacity) {}

    // Network side. `on_change` runs (outside the lock) when room appears or the writer finishes.
    void set_on_change(std::function<void()> on_change);
    enum class Push { sent, full, writer_gone };
    Push try_push(std::string& bytes);  // moves the bytes out when sent
    void close();                       // the body ended; the writer finishes once it has drained
    void interrupt();                   // the body broke off; the writer gives up at once

    // A chunk's string back from the writer, so the network side fills it again instead of a fresh one.
    std::string spare();
    void recycle(std::string bytes);

    // Writer side: waits for the next message.
    UploadMessage next();
    void writer_finished();             // later pushes answer writer_gone

private:
    void changed();
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    std::vector<std::string> spares_;
    bool closed_ = false;
    bool interrupted_ = false;
    bool writer_gone_ = false;
    std::function<void()> on_change_;
};

}  // namespace vuo
