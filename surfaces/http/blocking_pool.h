#pragma once
// Threads for work that blocks (engine calls, file reads): one is added when a task finds none idle, up to a
// ceiling; an idle one ends after a while. Network threads hand work here and never block themselves.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vuo {

class BlockingPool {
public:
    using Task = std::function<void()>;

    explicit BlockingPool(std::size_t max_threads = 256, std::chrono::milliseconds idle_end = std::chrono::seconds(10),
                          std::string thread_name = "vuo-http-pool");
    ~BlockingPool();  // shutdown()
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // A task that throws is caught; the caller's own wrapper should report it first.
    void submit(Task task);
    // Runs every task already submitted to its end, then joins all threads. Later submits run on the caller.
    void shutdown();

    std::size_t thread_count();

private:
    void worker_main();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_end_;
    const std::string thread_name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<Task> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> finished_;  // threads that ended on their own, joined later
    std::vector<std::thread> running_;
};

// Names the calling thread (at most 15 bytes show).
void name_this_thread(const std::string& name);

}  // namespace vuo
