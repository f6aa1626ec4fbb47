#include "kernel/db/wal_checkpoint.h"

#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace vuo {

namespace {

void copy_log(WalCheckpointer& c, sqlite3* conn) {
    std::lock_guard<std::mutex> one_at_a_time(c.copying);
    // Passive: it copies what no reader still needs and never waits for, or holds off, a writer.
    (void)sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

sqlite3* open_copier(const std::string& path) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(conn);
        return nullptr;
    }
    // The copy waits for the disk before and after, as the writer's own did: a commit is as safe as before.
    sqlite3_exec(conn, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    return conn;
}

void copier_loop(WalCheckpointer* c) {
    try {
        std::unique_lock<std::mutex> g(c->mutex);
        for (;;) {
            c->wake.wait(g, [&] { return c->wanted || c->stopping; });
            if (c->stopping) return;
            c->wanted = false;
            g.unlock();
            if (!c->conn) c->conn = open_copier(c->path);
            if (c->conn) copy_log(*c, c->conn);
            g.lock();
            ++c->copies;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "log copy stopped: %s\n", e.what());
    }
}

// Called by SQLite on the writer's thread after each commit, the write lock already released.
int after_commit(void* user, sqlite3* writer, const char*, int frames) {
    auto* c = static_cast<WalCheckpointer*>(user);
    const auto pages = static_cast<std::uint64_t>(frames < 0 ? 0 : frames);
    if (pages < c->copy_from) return SQLITE_OK;
    bool copy_here = pages >= c->copy_now_from;
    {
        std::lock_guard<std::mutex> g(c->mutex);
        if (!c->started && !c->cannot_start) {
            try {
                c->thread = std::thread(copier_loop, c);
                c->started = true;
            } catch (const std::system_error&) {
                c->cannot_start = true;
            }
        }
        if (c->cannot_start) copy_here = true;
        else c->wanted = true;
    }
    c->wake.notify_one();
    if (copy_here) copy_log(*c, writer);
    return SQLITE_OK;
}

}  // namespace

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard<std::mutex> g(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    if (conn) sqlite3_close_v2(conn);
}

void take_over_checkpoints(sqlite3* writer, WalCheckpointer& checkpointer, const std::string& path) {
    if (path.empty()) return;
    checkpointer.path = path;
    // Replaces SQLite's automatic checkpoint, which is this same hook.
    sqlite3_wal_hook(writer, after_commit, &checkpointer);
}

std::uint64_t background_checkpoints(WalCheckpointer& checkpointer) {
    std::lock_guard<std::mutex> g(checkpointer.mutex);
    return checkpointer.copies;
}

}  // namespace vuo
