/*
 * Runs tasks on threads that are started on demand and end when idle too long. submit queues a
 * task, then wakes a worker or starts one; worker_main takes tasks from the front until it times
 * out or the pool stops. A leaving worker moves its own handle to finished_, where a later submit
 * or shutdown joins it. The queue, counters and handle lists are guarded by mutex_, which is
 * released while a task runs.
 */
#include "surfaces/http/blocking_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace vuo {

void name_this_thread(const std::string& name) {
    // Linux refuses a name longer than 15 bytes outright, so it is cut first.
    std::string shortened = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_end, std::string thread_name)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_end_(idle_end), thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() { shutdown(); }

// An exception leaving a thread's function would end the whole process.
static void run_guarded(const BlockingPool::Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "internal error: a blocking task stopped unexpectedly\n");
    }
}

void BlockingPool::submit(Task task) {
    std::unique_lock<std::mutex> lk(mutex_);
    if (stopping_) {
        lk.unlock();
        run_guarded(task);
        return;
    }
    tasks_.push_back(std::move(task));
    // Idle workers are compared with the queue length, not with zero, because a woken worker
    // counts as idle until it holds the lock: with one idle and two tasks queued, a second thread
    // is started.
    if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
        lk.unlock();
        wake_.notify_one();
        return;
    }
    // Threads that ended on their own are joined here, off their own stack.
    std::vector<std::thread> done;
    done.swap(finished_);
    ++threads_;
    try {
        // The lock is still held, so the new worker cannot look for its handle in running_ before
        // it is there.
        running_.emplace_back([this] { worker_main(); });
    } catch (const std::system_error& e) {
        --threads_;
        std::fprintf(stderr, "internal error: cannot start a blocking thread: %s\n", e.what());
        if (threads_ == 0) {
            // Nothing would ever run the task: run it here rather than lose it.
            Task t = std::move(tasks_.back());
            tasks_.pop_back();
            lk.unlock();
            run_guarded(t);
            for (auto& th : done) th.join();
            return;
        }
    }
    lk.unlock();
    for (auto& th : done) th.join();
}

void BlockingPool::worker_main() {
    name_this_thread(thread_name_);
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            Task t = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            run_guarded(t);
            t = nullptr;  // captured state goes before the lock is taken again
            lk.lock();
            continue;
        }
        // Reached only with an empty queue, so stopping still drains the tasks.
        if (stopping_) break;
        ++idle_;
        bool woke = wake_.wait_for(lk, idle_end_, [&] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (!woke) break;
    }
    --threads_;
    // Hand our own handle over so that someone else joins it.
    auto self = std::this_thread::get_id();
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->get_id() == self) {
            finished_.push_back(std::move(*it));
            running_.erase(it);
            break;
        }
    }
    ended_.notify_all();
}

// Must not be called from a pool task: the wait needs every worker to leave, including the one
// running that task.
void BlockingPool::shutdown() {
    std::vector<std::thread> all;
    {
        std::unique_lock<std::mutex> lk(mutex_);
        stopping_ = true;
        wake_.notify_all();
        ended_.wait(lk, [&] { return threads_ == 0; });
        all.swap(finished_);
        for (auto& t : running_) all.push_back(std::move(t));
        running_.clear();
    }
    for (auto& t : all) {
        if (t.joinable()) t.join();
    }
}

std::size_t BlockingPool::thread_count() {
    std::lock_guard<std::mutex> g(mutex_);
    return threads_;
}

}  // namespace vuo
