/*
 * Passes upload chunks from the network side to a blocking writer through a bounded queue. The
 * network side never waits here: try_push reports a full queue, and the change callback says when
 * to try again. Used buffers can travel back through recycle and spare. One mutex guards all the
 * state.
 */
#include "surfaces/http/upload_channel.h"

namespace vuo {

void UploadChannel::set_on_change(std::function<void()> on_change) {
    std::lock_guard<std::mutex> g(mutex_);
    on_change_ = std::move(on_change);
}

UploadChannel::Push UploadChannel::try_push(std::string& bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    if (writer_gone_) return Push::writer_gone;
    if (chunks_.size() >= capacity_) return Push::full;
    // Bytes are moved only on this path, so after "full" the caller still holds them and can
    // retry.
    chunks_.push_back(std::move(bytes));
    ready_.notify_one();
    return Push::sent;
}

void UploadChannel::close() {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
    ready_.notify_one();
}

void UploadChannel::interrupt() {
    std::lock_guard<std::mutex> g(mutex_);
    interrupted_ = true;
    ready_.notify_one();
}

std::string UploadChannel::spare() {
    std::lock_guard<std::mutex> g(mutex_);
    if (spares_.empty()) return {};
    std::string bytes = std::move(spares_.back());
    spares_.pop_back();
    return bytes;
}

void UploadChannel::recycle(std::string bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    if (spares_.size() < capacity_) spares_.push_back(std::move(bytes));
}

UploadMessage UploadChannel::next() {
    UploadMessage m;
    bool room_appeared = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return interrupted_ || !chunks_.empty() || closed_; });
        // An interruption overtakes queued chunks, whereas after close() they are still handed out
        // before the end is reported.
        if (interrupted_) {
            m.kind = UploadMessage::Kind::interrupted;
        } else if (!chunks_.empty()) {
            m.kind = UploadMessage::Kind::chunk;
            // The network side waits only after finding the channel full: a wake-up per chunk otherwise
            // costs it a thread hand-over each time.
            room_appeared = chunks_.size() >= capacity_;
            m.bytes = std::move(chunks_.front());
            chunks_.pop_front();
        } else {
            m.kind = UploadMessage::Kind::end;
        }
    }
    if (room_appeared) changed();
    return m;
}

void UploadChannel::writer_finished() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        writer_gone_ = true;
        // Nobody will read these any more; later pushes get writer_gone.
        chunks_.clear();
    }
    changed();
}

void UploadChannel::changed() {
    std::function<void()> call;
    {
        std::lock_guard<std::mutex> g(mutex_);
        call = on_change_;
    }
    // Called on a copy with the mutex released, so the callback may call try_push without
    // deadlocking.
    if (call) call();
}

}  // namespace vuo
