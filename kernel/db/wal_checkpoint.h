#pragma once
// Copying the log back into the database file, away from the writer. SQLite's own checkpoint runs inside the
// commit that crosses its threshold, so that commit (and every write queued behind it) waited for the copy and
// its two waits for the disk; a steady stream of small commits spent a third of its time there. Here the copy
// runs on a thread and connection of its own. A copy that runs beside new commits never catches the log's
// end, and the log only starts again from the beginning once it has been copied whole, so past a second,
// larger bound the writer copies it itself, holding off the other writes of this process, and the next
// commit starts the log again.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace vuo {

struct WalCheckpointer {
    // Log pages: from here the thread copies the log; from the second the writer does it itself.
    std::uint64_t copy_from = 5000;
    std::uint64_t copy_now_from = 20000;

    std::string path;
    // Held by whoever copies: SQLite lets one copy run at a time and turns the others away at once, so the
    // writer's own copy would mostly find the thread's under way and give up, and the log grew without end.
    std::mutex copying;
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;
    bool stopping = false;
    bool started = false;
    bool cannot_start = false;
    std::thread thread;
    sqlite3* conn = nullptr;  // the thread's own, opened when it starts
    std::uint64_t copies = 0;  // copies the thread ran (under mutex)

    ~WalCheckpointer();
};

// Takes over the writer connection's checkpoints (its own automatic one is turned off). `path` is the
// database file; none for a database without one, which keeps SQLite's own.
void take_over_checkpoints(sqlite3* writer, WalCheckpointer& checkpointer, const std::string& path);

// Copies the thread has run so far.
std::uint64_t background_checkpoints(WalCheckpointer& checkpointer);

}  // namespace vuo
