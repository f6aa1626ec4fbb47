#include "kernel/db/group_commit.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

namespace vuo {

struct Db::GroupWaiter {
    const GroupWork* work = nullptr;
    Result<void> answer;
    bool done = false;
};

namespace {

Result<void> run_guarded(const GroupWork& work, DbLock& lock) {
    try {
        return work(lock);
    } catch (const std::exception& e) {
        return internal_error(std::string("a grouped write failed: ") + e.what());
    } catch (...) {
        return internal_error("a grouped write failed");
    }
}

void answer_all(std::vector<Db::GroupWaiter*>& group, const Error& error) {
    for (auto* w : group) w->answer = error;
}

// Work that arrives while a group runs joins it before the commit, up to this many pieces in all. Two workers
// whose writes come a moment apart otherwise take turns, each paying a commit of its own; joined, they pair up.
constexpr std::size_t kMostInGroup = 64;

// Runs one piece in a savepoint of its own; false when the transaction is in no known state (every answer
// is then that failure).
bool run_in_savepoint(DbLock& lock, Db::GroupWaiter& w, Result<void>& broken) {
    if (auto r = run_locked(lock, "SAVEPOINT grouped_write", {}); !r) {
        w.answer = r.error();
        return true;
    }
    w.answer = run_guarded(*w.work, lock);
    Result<void> undone;
    if (!w.answer) {
        auto r = run_locked(lock, "ROLLBACK TO grouped_write", {});
        if (!r) undone = r.error();
    }
    if (auto r = run_locked(lock, "RELEASE grouped_write", {}); !r && undone) undone = r.error();
    if (!undone) {
        broken = undone.error();
        return false;
    }
    return true;
}

// Takes work that arrived after the group began into it; false when there is none (or the group is full).
bool take_late_work(Db& db, std::vector<Db::GroupWaiter*>& group) {
    std::lock_guard<std::mutex> take(db.group_mutex);
    if (db.group_waiting.empty() || group.size() >= kMostInGroup) return false;
    std::size_t room = kMostInGroup - group.size();
    auto& waiting = db.group_waiting;
    const std::size_t n = std::min(room, waiting.size());
    group.insert(group.end(), waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

// One transaction for the whole group; each piece in a savepoint, so one that fails leaves the others'.
void commit_group(DbLock& lock, std::vector<Db::GroupWaiter*>& group) {
    Transaction tx(lock, TxMode::immediate);
    if (auto r = tx.begin(); !r) return answer_all(group, r.error());
    std::size_t ran = 0;
    if (group.size() == 1) {
        group.front()->answer = run_guarded(*group.front()->work, lock);
        if (!group.front()->answer) return;  // the transaction rolls back on leaving
        ran = 1;
    }
    do {
        for (; ran < group.size(); ++ran) {
            // A savepoint that cannot be undone or ended leaves the transaction in no known state: nothing
            // of it is kept.
            Result<void> broken;
            if (!run_in_savepoint(lock, *group[ran], broken)) return answer_all(group, broken.error());
        }
    } while (take_late_work(lock.db(), group));
    if (auto r = tx.commit(); !r) {
        for (auto* w : group)
            if (w->answer) w->answer = r.error();
    }
}

}  // namespace

Result<void> write_in_group(Db& db, const GroupWork& work) {
    Db::GroupWaiter me;
    me.work = &work;
    std::unique_lock<std::mutex> g(db.group_mutex);
    db.group_waiting.push_back(&me);
    while (!me.done) {
        if (db.group_leading) {
            db.group_done.wait(g);
            continue;
        }
        db.group_leading = true;
        g.unlock();
        std::vector<Db::GroupWaiter*> group;
        try {
            DbLock lock(db);
            // Taken once the writer is ours: whatever arrived while waiting for it joins this commit.
            {
                std::lock_guard<std::mutex> take(db.group_mutex);
                group.swap(db.group_waiting);
            }
            commit_group(lock, group);
        } catch (const std::exception& e) {
            answer_all(group, internal_error(std::string("a grouped commit failed: ") + e.what()));
        }
        g.lock();
        db.group_works += group.size();
        if (!group.empty()) ++db.group_commits;
        for (auto* w : group) w->done = true;
        db.group_leading = false;
        db.group_done.notify_all();
    }
    return std::move(me.answer);
}

GroupCommitCounts group_commit_counts(Db& db) {
    std::lock_guard<std::mutex> g(db.group_mutex);
    return {db.group_works, db.group_commits};
}

}  // namespace vuo
