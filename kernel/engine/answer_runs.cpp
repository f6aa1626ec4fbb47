/*
 * Runs answer work on background threads and keeps the books that let a shutdown wait for them.
 * Starting a thread lists and counts it; at its end the thread lowers the count and leaves its id,
 * and a later start or wait joins it. A separate register holds the ids of answers being worked
 * on. The thread list, the count and the register share answers_mutex, so nothing that takes this
 * lock may be called or destroyed while it is held.
 */
#include "kernel/engine/answer_runs.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vuo {

namespace {

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Both handlers are needed because an exception leaving a thread's function ends the whole
// process.
void run_answer_work(EngineHandle engine, std::function<void()> work) {
    try {
        work();
    } catch (const std::exception& e) {
        print_line(std::string("assistant answer failed: ") + e.what());
    } catch (...) {
        print_line("assistant answer failed");
    }
    work = nullptr;  // what the work holds (its run slot among them) goes before the count does
    {
        // Count and id change under one lock, so a waiter that sees the count reach zero also
        // finds this thread ready to be joined.
        std::lock_guard<std::mutex> g(engine->answers_mutex);
        --engine->answer_runs;
        engine->answer_threads_ended.push_back(std::this_thread::get_id());
    }
    engine->answers_idle.notify_all();
}

void join_ended_answer_threads(Engine& engine) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> g(engine.answers_mutex);
        for (const auto& id : engine.answer_threads_ended) {
            auto it = std::find_if(engine.answer_threads.begin(), engine.answer_threads.end(),
                                   [&](const std::thread& t) { return t.get_id() == id; });
            if (it == engine.answer_threads.end()) continue;
            ended.push_back(std::move(*it));
            engine.answer_threads.erase(it);
        }
        // Cleared before the joins below, because a thread id may be given to a new thread once
        // the old one is joined.
        engine.answer_threads_ended.clear();
    }
    for (auto& t : ended) {
        // A thread that joins itself gets an exception from std::thread, so it is detached
        // instead.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

}  // namespace

bool start_answer_thread(const EngineHandle& engine, std::function<void()> work) {
    join_ended_answer_threads(*engine);
    {
        // Listed under the lock from before it starts, so its end, which takes the lock, always finds it.
        std::lock_guard<std::mutex> g(engine->answers_mutex);
        try {
            // Room is made first so that push_back cannot throw once the thread runs; destroying a
            // joinable std::thread terminates the process.
            engine->answer_threads.reserve(engine->answer_threads.size() + 1);
            // The work moves into the thread only once it exists; a failed start leaves it here.
            auto shared = std::make_shared<std::function<void()>>(std::move(work));
            try {
                std::thread t([engine, shared] { run_answer_work(engine, std::move(*shared)); });
                pthread_setname_np(t.native_handle(), "vuo-agent");
                engine->answer_threads.push_back(std::move(t));
                ++engine->answer_runs;
                return true;
            } catch (const std::system_error&) {
                work = std::move(*shared);
            }
        } catch (const std::exception&) {
        }
    }
    // Dropped after the lock is released, since the work may hold an AnswerHeldHere, whose
    // destructor takes the same mutex.
    work = nullptr;
    return false;
}

std::int64_t live_answer_runs(Engine& engine) {
    std::lock_guard<std::mutex> g(engine.answers_mutex);
    return engine.answer_runs;
}

std::int64_t wait_for_answer_runs_until(Engine& engine, std::chrono::steady_clock::time_point deadline) {
    std::int64_t left = 0;
    {
        std::unique_lock<std::mutex> g(engine.answers_mutex);
        // The wait gives up the mutex, which lets ending threads lower the count. A deadline
        // already past tests the count once and returns.
        engine.answers_idle.wait_until(g, deadline, [&] { return engine.answer_runs <= 0; });
        left = engine.answer_runs;
    }
    join_ended_answer_threads(engine);
    if (left > 0)
        print_line(std::to_string(left) +
                   " assistant answer(s) were still being worked on; the next server start marks them stopped");
    return left;
}

std::int64_t wait_for_answer_runs(Engine& engine, double seconds) {
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return wait_for_answer_runs_until(engine, std::chrono::steady_clock::now() + span);
}

AnswerHeldHere::AnswerHeldHere(const EngineHandle& engine, std::string id) : engine_(engine), id_(std::move(id)) {
    std::lock_guard<std::mutex> g(engine_->answers_mutex);
    engine_->answers_here.insert(id_);
}

AnswerHeldHere::AnswerHeldHere(AnswerHeldHere&& other) noexcept
    : engine_(std::move(other.engine_)), id_(std::move(other.id_)) {
    // Leaves the moved-from value without an engine, so its destructor does not remove the id that
    // the new value now holds.
    other.engine_.reset();
}

AnswerHeldHere::~AnswerHeldHere() {
    if (!engine_) return;
    std::lock_guard<std::mutex> g(engine_->answers_mutex);
    auto it = engine_->answers_here.find(id_);
    // Erasing through the iterator removes one entry, not every equal id.
    if (it != engine_->answers_here.end()) engine_->answers_here.erase(it);
}

bool answer_held_here(Engine& engine, const std::string& id) {
    std::lock_guard<std::mutex> g(engine.answers_mutex);
    return engine.answers_here.count(id) > 0;
}

}  // namespace vuo
