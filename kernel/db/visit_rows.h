#pragma once
// Rows of a read handed over as they are stepped, for readers of many rows that keep little of each one.
#include <functional>
#include <string>

#include "kernel/db/database.h"

namespace vuo {

// The rows query_rows_read would answer, each handed to `visit` as it is stepped instead of copied (its texts
// are valid during the call only). `visit` must not read the database: without a reader the statement holds the
// writer. Its error ends the statement and is the answer.
Result<void> visit_rows_read(ReadLock& lock, const std::string& sql, const SqlParams& params,
                             const std::function<Result<void>(sqlite3_stmt*)>& visit);

}  // namespace vuo
