#pragma once
// The SQLite connection, its statement cache, and the row-level functions every area builds on.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vuo {

struct Engine;
struct WalCheckpointer;

struct SqlBlob {
    std::vector<unsigned char> bytes;
};
// A statement parameter or a result column.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;
using SqlParams = std::vector<SqlValue>;
using SqlRow = std::vector<SqlValue>;

// JSON null -> null, booleans -> 1/0, integers -> integer (beyond int64 -> real), other numbers -> real,
// text -> text, lists and objects -> their compact JSON text.
SqlValue json_to_sql(const Json& value);

// A database failure as SQLite reported it, before it becomes an Error.
struct DbFailure {
    bool no_rows = false;
    std::string detail;
};
Error db_error(const DbFailure& failure);
Error json_error(std::string_view detail);

// Prepared statements of one connection, keyed by their exact text; the least recently used goes.
class StatementCache {
public:
    static constexpr std::size_t capacity = 64;
    ~StatementCache();
    sqlite3_stmt* get(sqlite3* conn, const std::string& sql, DbFailure& failure);
    void clear();
    // Statements compiled so far: this cache's own prepares plus SQLite's re-prepares of cached ones
    // (a statement whose plan depends on a bound value is compiled again on every new binding).
    std::uint64_t prepares() const;

private:
    std::list<std::pair<std::string, sqlite3_stmt*>> order_;
    std::unordered_map<std::string, decltype(order_)::iterator> index_;
    std::uint64_t prepared_ = 0;
    std::uint64_t evicted_reprepares_ = 0;
};

// A read-only connection on the same file, used by one thread at a time.
struct ReadConn {
    sqlite3* conn = nullptr;
    StatementCache cache;
    ~ReadConn();
};

// One writer connection behind the engine's database mutex, and beside it a small pool of read-only
// connections (opened when first needed), so reads run in parallel and never wait on a write
// transaction: in WAL mode a reader sees the last commit.
struct Db {
    static constexpr std::size_t max_readers = 8;
    sqlite3* conn = nullptr;
    StatementCache cache;
    std::mutex mutex;
    // The file the readers open; empty for a database without a file (then every read uses the writer).
    std::string reader_path;

    std::mutex readers_mutex;
    std::condition_variable reader_idle;
    std::vector<std::unique_ptr<ReadConn>> readers;
    std::vector<ReadConn*> idle;

    // Statements compiled on every connection of this database (see StatementCache::prepares).
    std::uint64_t prepares();

    // Counts this process's writes to the documents that decide who a token acts as (users, roles,
    // api_tokens, organizations), so what was worked out from them can be dropped. A pre-update hook on the
    // writer raises it when the row changes and marks the lock; releasing the lock raises it again after the
    // commit, so a reader that began between the two and saw the old rows is not taken as current.
    // The hook is set only once watch_account_rows has run: a process that never keeps Actors (a one-shot
    // command) does not make every write on docs call it.
    std::atomic<std::uint64_t> account_writes{0};
    bool account_rows_touched = false;  // under `mutex`
    std::atomic<bool> account_rows_watched{false};

    // The thread holding the writer's DbLock (none when free).
    std::atomic<std::thread::id> writer_thread{};
    // While the engine opens, one thread uses the database, so its reads go through the writer when that
    // thread does not hold it: an open then needs no second connection (nor its schema read). Those reads
    // share one read transaction until the next write, which ends it first (under `mutex`: whether it is open).
    std::atomic<bool> reads_on_writer{false};
    bool open_reads_snapshot = false;

    // Writes waiting to share the next commit, and whether a thread is committing a group now
    // (kernel/db/group_commit.h; under group_mutex).
    struct GroupWaiter;
    std::mutex group_mutex;
    std::condition_variable group_done;
    std::vector<GroupWaiter*> group_waiting;
    bool group_leading = false;
    std::uint64_t group_works = 0;
    std::uint64_t group_commits = 0;

    // Copies the log into the file beside the writer (kernel/db/wal_checkpoint.h).
    std::unique_ptr<WalCheckpointer> checkpointer;

    ~Db();
};

Result<std::unique_ptr<Db>> open_database(const std::filesystem::path& path);
// Ends the open's reads on the writer (see Db::reads_on_writer): from here other threads may use the database.
Result<void> finish_open_reads(Db& db);
// Starts counting this process's writes to account documents in Db::account_writes (once; later calls
// return at once). Call it before reading what the count guards.
Result<void> watch_account_rows(Db& db);

// Proof that the caller holds the database mutex; functions taking it lock nothing themselves.
class DbLock {
public:
    explicit DbLock(Db& db) : db_(db), lock_(db.mutex) { db.writer_thread.store(std::this_thread::get_id()); }
    ~DbLock() {
        db_.writer_thread.store(std::thread::id());
        if (db_.account_rows_touched) {
            db_.account_rows_touched = false;
            db_.account_writes.fetch_add(1);
        }
    }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
    Db& db() { return db_; }
    sqlite3* conn() { return db_.conn; }

private:
    Db& db_;
    std::unique_lock<std::mutex> lock_;
};

// One read connection held for a sequence of reads (they may see different commits: each statement
// reads the last commit when it starts). Taken again on the same thread, it hands back the same
// connection. `conn()` is null when the database has no readers or one could not be opened; the
// read functions then fall back to the writer.
class ReadLock {
public:
    explicit ReadLock(Db& db);
    // Never waits: takes an idle read connection or none (then `missed()`), opens none, and while held the
    // connection gives up on a lock at once instead of retrying. For a network thread that must not block.
    ReadLock(Db& db, std::try_to_lock_t);
    ~ReadLock();
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    Db& db() { return db_; }
    ReadConn* conn() { return conn_; }
    bool missed() const { return missed_; }

private:
    Db& db_;
    ReadConn* conn_ = nullptr;
    bool owner_ = false;
    bool missed_ = false;
    bool no_wait_ = false;
};

// Read-only statements outside any write transaction. A statement that writes (an INSERT, a DELETE
// ... RETURNING) runs on the writer instead, under its lock.
Result<std::vector<Document>> query_docs_read(ReadLock& lock, const std::string& sql, const SqlParams& params);
Result<std::vector<SqlRow>> query_rows_read(ReadLock& lock, const std::string& sql, const SqlParams& params);

// A kind (or any text) as an SQL literal, quotes doubled. Statements on one kind write it this way so
// SQLite can match partial indexes on "kind = '...'" without compiling the statement again per call.
std::string sql_text_literal(std::string_view text);

// Statements run while the lock is held (inside a transaction, or a sequence that must not interleave).
Result<std::int64_t> run_locked(DbLock& lock, const std::string& sql, const SqlParams& params);
Result<std::vector<Document>> query_docs_locked(DbLock& lock, const std::string& sql, const SqlParams& params);
Result<std::vector<SqlRow>> query_rows_locked(DbLock& lock, const std::string& sql, const SqlParams& params);
// The first row's document, the "no rows" failure, or another failure, unconverted.
std::variant<Document, DbFailure> query_doc_row(DbLock& lock, const std::string& sql,
                                                const std::vector<std::string>& params);
// Runs several statements separated by semicolons, without parameters.
Result<void> exec_batch_locked(DbLock& lock, const std::string& sql);

// Each runs one statement: reads on a read connection, writes under the writer's lock.
Result<std::int64_t> db_run_statement(Db& db, const std::string& sql, const SqlParams& params);
Result<std::vector<Document>> db_query_docs(Db& db, const std::string& sql, const SqlParams& params);
Result<std::vector<SqlRow>> db_query_rows(Db& db, const std::string& sql, const SqlParams& params);

// Reads a row of the document column list "id, kind, org, data, created_at, updated_at, created_by".
std::variant<Document, DbFailure> row_to_doc(sqlite3_stmt* row);
std::variant<std::vector<Document>, DbFailure> collect_doc_rows(sqlite3_stmt* rows);

extern const char* const kDocColumns;  // "id, kind, org, data, created_at, updated_at, created_by"

// JSON text of a document's data; kind invalid "bad JSON: ..." when it cannot be encoded.
Result<std::string> encode_json(const Json& value);

Result<Document> insert_doc_row(Engine& engine, const std::string& kind, const std::optional<std::string>& org,
                                const Json& data, const std::optional<std::string>& created_by);
// The same inside the caller's hold of the writer (and its transaction, when one is open).
Result<Document> insert_doc_row_locked(DbLock& lock, const std::string& kind, const std::optional<std::string>& org,
                                       const Json& data, const std::optional<std::string>& created_by);
Result<void> update_doc_row(Engine& engine, const Document& doc);
Result<bool> delete_doc_row(Engine& engine, const std::string& id);
Result<bool> delete_doc_row_locked(DbLock& lock, const std::string& id);
Result<std::optional<Document>> load_doc(Engine& engine, const std::string& kind, const std::string& id);

Result<std::optional<std::string>> kv_get(Db& db, const std::string& key);
Result<void> kv_set(Db& db, const std::string& key, const std::string& value, std::optional<std::int64_t> lifetime);
Result<void> kv_delete(Db& db, const std::string& key);
Result<void> kv_purge(Db& db);

// A transaction inside the lock; abandoned while open, it rolls back (a failed rollback is ignored).
enum class TxMode { deferred, immediate };
class Transaction {
public:
    explicit Transaction(DbLock& lock, TxMode mode = TxMode::deferred) : lock_(lock), mode_(mode) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    Result<void> begin();
    Result<void> commit();

private:
    DbLock& lock_;
    TxMode mode_;
};

// Fixed statement texts with literal kind and path, so SQLite can use the partial expression indexes:
// (api_tokens, $.token_hash), (users, $.email), (jobs, $.status), (features, $.source).
// Parameters: ?1 the value, ?2 the row limit. None for any other pair.
const char* hot_lookup_statement(std::string_view kind, std::string_view path);

}  // namespace vuo
