#pragma once
// Results of read statements kept by each read connection for as long as the database has not changed.
#include <memory>
#include <string>
#include <vector>

#include "kernel/db/database.h"

namespace vuo {

using SharedRows = std::shared_ptr<const std::vector<SqlRow>>;

// query_rows_read, answered from this connection's earlier run of the same statement and values when no
// commit (of this process or another) has happened since: SQLite's data version of the connection says so.
// Without a read connection it is query_rows_read.
Result<SharedRows> query_rows_remembered(ReadLock& lock, const std::string& sql, const SqlParams& params);

// A text worked out from reads on this connection, kept under the statement and values that decide it for
// as long as the rows above would be; none when nothing is kept or the database changed since.
std::shared_ptr<const std::string> remembered_text(ReadLock& lock, const std::string& sql, const SqlParams& params);
// Keeps a text worked out from reads made since remembered_text found none, on the connection held since.
void remember_text(ReadLock& lock, const std::string& sql, const SqlParams& params,
                   std::shared_ptr<const std::string> text);

// Drops what the connection kept; called as it closes, so a later connection at its address starts empty.
void forget_read_memo(const ReadConn* conn);

}  // namespace vuo
