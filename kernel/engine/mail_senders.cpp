/*
 * Runs each piece of mail work on its own thread and keeps the records that let an exit wait for
 * them. The count, the thread handles and the ids of ended threads sit in the engine under
 * mail_mutex. A thread whose work is over lowers the count, lists its id and signals mail_idle,
 * but cannot join itself, so its handle is joined by the next start or at the end of a wait.
 */
#include "kernel/engine/mail_senders.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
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

void run_mail_sender(EngineHandle engine, std::function<void()> work) {
    try {
        work();
    } catch (const std::exception& e) {
        print_line(std::string("mail sender failed: ") + e.what());
    } catch (...) {
        print_line("mail sender failed");
    }
    work = nullptr;  // what the work holds goes before the count does
    {
        // The count and the id change under one lock, so a wait that sees the count at zero also
        // finds this id listed and joins the thread.
        std::lock_guard<std::mutex> g(engine->mail_mutex);
        --engine->mail_senders;
        engine->mail_threads_ended.push_back(std::this_thread::get_id());
    }
    engine->mail_idle.notify_all();
}

}  // namespace

void start_mail_sender(const EngineHandle& engine, std::function<void()> work) {
    join_ended_mail_senders(*engine);
    // The thread is listed under the lock from before it starts, so its end, which takes the lock, always
    // finds it there.
    std::lock_guard<std::mutex> g(engine->mail_mutex);
    engine->mail_threads.reserve(engine->mail_threads.size() + 1);
    try {
        engine->mail_threads.emplace_back(run_mail_sender, engine, std::move(work));
    } catch (const std::system_error& e) {
        print_line(std::string("could not start a mail sender: ") + e.what());
        return;
    }
    // Raised after the start, yet under the lock the ending thread needs, so its decrement cannot
    // come first. A failed start has returned above with the count unchanged.
    ++engine->mail_senders;
}

void join_ended_mail_senders(Engine& engine) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> g(engine.mail_mutex);
        for (const auto& id : engine.mail_threads_ended) {
            auto it = std::find_if(engine.mail_threads.begin(), engine.mail_threads.end(),
                                   [&](const std::thread& t) { return t.get_id() == id; });
            if (it == engine.mail_threads.end()) continue;
            ended.push_back(std::move(*it));
            engine.mail_threads.erase(it);
        }
        engine.mail_threads_ended.clear();
    }
    // Outside the lock: a thread being joined may still be taking it.
    for (auto& t : ended) {
        // A thread that joined itself would deadlock, so its own handle is let go instead.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

std::int64_t live_mail_senders(Engine& engine) {
    std::lock_guard<std::mutex> g(engine.mail_mutex);
    return engine.mail_senders;
}

std::int64_t wait_for_mail_senders_until(Engine& engine, std::chrono::steady_clock::time_point deadline) {
    std::int64_t left = 0;
    {
        std::unique_lock<std::mutex> g(engine.mail_mutex);
        // The condition is tested before any waiting, so a deadline already past still yields the
        // current count.
        engine.mail_idle.wait_until(g, deadline, [&] { return engine.mail_senders <= 0; });
        left = engine.mail_senders;
    }
    join_ended_mail_senders(engine);
    if (left > 0) {
        std::string line = std::to_string(left) +
                           " mail message(s) were still being sent; they stay queued and are sent again later\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return left;
}

std::int64_t wait_for_mail_senders(Engine& engine, double seconds) {
    // Fractions survive the conversion: 0.5 becomes half a second of clock ticks. Zero or less
    // only takes the count.
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return wait_for_mail_senders_until(engine, std::chrono::steady_clock::now() + span);
}

}  // namespace vuo
