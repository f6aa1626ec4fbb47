#pragma once
// Small writes that share one commit. A commit costs the log's page writes and locks whatever it holds, and
// job workers each committing a claim or an outcome queued on the one writer for those; a writer that takes
// every piece of work waiting when it starts, runs them in one write transaction and commits once, wakes
// each waiter only after that commit, as databases do for their own log.
#include <functional>

#include "kernel/db/database.h"
#include "kernel/error.h"

namespace vuo {

// Runs `work` under the writer's lock inside a write transaction that other threads' work may share; answers
// once that transaction has committed (or failed). The work runs in its own savepoint, so its failure undoes
// only its own changes; whatever it produced is valid only when the answer is ok. It may run on another
// thread: it must not hold the writer's lock already nor open a transaction, and should not rely on the
// thread it runs on.
using GroupWork = std::function<Result<void>(DbLock&)>;
Result<void> write_in_group(Db& db, const GroupWork& work);

// Work committed so far and the commits that held it (the second is at most the first).
struct GroupCommitCounts {
    std::uint64_t works = 0;
    std::uint64_t commits = 0;
};
GroupCommitCounts group_commit_counts(Db& db);

}  // namespace vuo
