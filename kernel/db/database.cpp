// The pre-update hook that watches account rows is declared only when asked for (Debian builds it in).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "kernel/db/database.h"
#include "kernel/db/freed_memory.h"
#include "kernel/db/read_memo.h"
#include "kernel/db/visit_rows.h"
#include "kernel/db/wal_checkpoint.h"

#include <malloc.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <system_error>

#include "kernel/clock.h"
#include "kernel/engine/engine.h"

namespace vuo {

const char* const kDocColumns = "id, kind, org, data, created_at, updated_at, created_by";

SqlValue json_to_sql(const Json& v) {
    if (v.is_null()) return std::monostate{};
    if (v.is_boolean()) return static_cast<std::int64_t>(v.get<bool>() ? 1 : 0);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Error db_error(const DbFailure& f) {
    if (f.no_rows) return not_found("not found");
    return internal_error(f.detail);
}

Error json_error(std::string_view detail) { return invalid("bad JSON: " + std::string(detail)); }

Result<std::string> encode_json(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return json_error(e.what());
    }
}

static DbFailure failure_of(sqlite3* conn) { return DbFailure{false, sqlite3_errmsg(conn)}; }

StatementCache::~StatementCache() { clear(); }

void StatementCache::clear() {
    for (auto& [sql, stmt] : order_) {
        evicted_reprepares_ += static_cast<std::uint64_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0));
        sqlite3_finalize(stmt);
    }
    order_.clear();
    index_.clear();
}

std::uint64_t StatementCache::prepares() const {
    std::uint64_t n = prepared_ + evicted_reprepares_;
    for (const auto& [sql, stmt] : order_)
        n += static_cast<std::uint64_t>(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0));
    return n;
}

sqlite3_stmt* StatementCache::get(sqlite3* conn, const std::string& sql, DbFailure& failure) {
    auto it = index_.find(sql);
    if (it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        sqlite3_stmt* stmt = it->second->second;
        // No sqlite3_clear_bindings: every parameter is bound again, and clearing would make SQLite
        // compile again any statement whose plan looked at a bound value.
        sqlite3_reset(stmt);
        return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        failure = failure_of(conn);
        sqlite3_finalize(stmt);
        return nullptr;
    }
    ++prepared_;
    order_.emplace_front(sql, stmt);
    index_[sql] = order_.begin();
    if (order_.size() > capacity) {
        auto& last = order_.back();
        evicted_reprepares_ +=
            static_cast<std::uint64_t>(sqlite3_stmt_status(last.second, SQLITE_STMTSTATUS_REPREPARE, 0));
        sqlite3_finalize(last.second);
        index_.erase(last.first);
        order_.pop_back();
    }
    return stmt;
}

ReadConn::~ReadConn() {
    forget_read_memo(this);
    cache.clear();
    if (conn) sqlite3_close_v2(conn);
}

Db::~Db() {
    checkpointer.reset();
    readers.clear();
    cache.clear();
    if (conn) sqlite3_close_v2(conn);
}

std::uint64_t Db::prepares() {
    std::uint64_t n;
    {
        std::lock_guard<std::mutex> g(mutex);
        n = cache.prepares();
    }
    std::lock_guard<std::mutex> g(readers_mutex);
    for (const auto& r : readers) n += r->cache.prepares();
    return n;
}

static constexpr int kReaderBusyMillis = 10000;

static std::unique_ptr<ReadConn> open_reader(const std::string& path) {
    auto reader = std::make_unique<ReadConn>();
    if (sqlite3_open_v2(path.c_str(), &reader->conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_busy_timeout(reader->conn, kReaderBusyMillis);
    return reader;
}

namespace {

// The read connection this thread holds, so a read inside another read takes no second connection
// (eight threads each waiting for a second one would wait for ever).
struct HeldReader {
    Db* db = nullptr;
    ReadConn* conn = nullptr;
};
thread_local HeldReader held_reader;

}  // namespace

ReadLock::ReadLock(Db& db) : db_(db) {
    if (db.reader_path.empty()) return;
    // A read inside this thread's own hold of the writer still takes a reader: it must neither wait on
    // itself nor see the open transaction.
    if (db.reads_on_writer.load(std::memory_order_relaxed) && db.writer_thread.load() != std::this_thread::get_id())
        return;
    if (held_reader.db == &db) {
        conn_ = held_reader.conn;
        return;
    }
    std::unique_lock<std::mutex> g(db.readers_mutex);
    db.reader_idle.wait(g, [&] { return !db.idle.empty() || db.readers.size() < Db::max_readers; });
    if (!db.idle.empty()) {
        conn_ = db.idle.back();
        db.idle.pop_back();
    } else {
        auto opened = open_reader(db.reader_path);
        if (!opened) return;
        conn_ = opened.get();
        db.readers.push_back(std::move(opened));
    }
    owner_ = true;
    if (!held_reader.db) held_reader = HeldReader{&db, conn_};
}

ReadLock::ReadLock(Db& db, std::try_to_lock_t) : db_(db) {
    if (db.reader_path.empty()) return;
    if (db.reads_on_writer.load(std::memory_order_relaxed) && db.writer_thread.load() != std::this_thread::get_id()) {
        missed_ = true;
        return;
    }
    if (held_reader.db == &db) {
        conn_ = held_reader.conn;
        return;
    }
    {
        std::lock_guard<std::mutex> g(db.readers_mutex);
        if (db.idle.empty()) {
            missed_ = true;
            return;
        }
        conn_ = db.idle.back();
        db.idle.pop_back();
    }
    owner_ = true;
    no_wait_ = true;
    sqlite3_busy_timeout(conn_->conn, 0);
    if (!held_reader.db) held_reader = HeldReader{&db, conn_};
}

ReadLock::~ReadLock() {
    if (!owner_) return;
    if (no_wait_) sqlite3_busy_timeout(conn_->conn, kReaderBusyMillis);
    if (held_reader.conn == conn_) held_reader = HeldReader{};
    {
        std::lock_guard<std::mutex> g(db_.readers_mutex);
        db_.idle.push_back(conn_);
    }
    db_.reader_idle.notify_one();
}

std::string sql_text_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

// The schema batch below, as stored in the file's user_version once it has run.
constexpr std::int64_t kSchemaVersion = 5;

static bool is_account_kind(sqlite3_value* kind) {
    if (!kind || sqlite3_value_type(kind) != SQLITE_TEXT) return false;
    const std::string_view k(reinterpret_cast<const char*>(sqlite3_value_text(kind)),
                             static_cast<std::size_t>(sqlite3_value_bytes(kind)));
    return k == "users" || k == "roles" || k == "api_tokens" || k == "organizations";
}

// Called on this connection only, before each row of a table changes: it sees every write this process makes,
// whatever statement makes it, and none of another process's. Temporary triggers did the same, but made every
// insert run a trigger program, which doubled the cost of a row in bulk feature writes.
static void account_row_changing(void* user, sqlite3* conn, int op, const char* schema, const char* table,
                                 sqlite3_int64, sqlite3_int64) {
    if (std::strcmp(schema, "main") != 0 || std::strcmp(table, "docs") != 0) return;
    constexpr int kKindColumn = 1;
    sqlite3_value* before = nullptr;
    sqlite3_value* after = nullptr;
    if (op != SQLITE_INSERT && sqlite3_preupdate_old(conn, kKindColumn, &before) != SQLITE_OK) before = nullptr;
    if (op != SQLITE_DELETE && sqlite3_preupdate_new(conn, kKindColumn, &after) != SQLITE_OK) after = nullptr;
    if (!is_account_kind(before) && !is_account_kind(after)) return;
    auto* db = static_cast<Db*>(user);
    db->account_rows_touched = true;
    db->account_writes.fetch_add(1);
}

// Each statement that keeps rows aside (RETURNING, savepoints, sorting) takes and frees a few hundred
// kilobytes. By default the C library hands such a block back to the system at every free and asks for it
// again at the next statement: two system calls and fresh page faults per write, which made one job claim
// cost milliseconds. Freed memory up to a bound is kept for the next statement instead.
void keep_freed_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        mallopt(M_TOP_PAD, 4 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    });
}

// A statement that may fail half-way after changing rows (one that writes many rows, or runs triggers) makes
// SQLite keep a statement journal: a copy of each page the statement changes. Past 64 KiB, its default, that
// journal moves to a temporary file for the rest of the transaction, and every later statement of a bulk load
// wrote its pages there with two system calls each. It stays in memory up to this bound (a statement that
// changes more, such as a large delete, still spills). Only possible before SQLite starts; when something
// opened a database earlier the default stays.
// SQLite's memory statistics, which nothing reads, take one process-wide lock on every allocation: a job's
// reading thread and its writer spent a fifth of their time waiting on each other there.
void keep_statement_journals_in_memory() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 8 << 20);
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
}

Result<std::unique_ptr<Db>> open_database(const std::filesystem::path& path) {
    keep_freed_memory();
    keep_statement_journals_in_memory();
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return internal_error(ec.message());
    }
    auto db = std::make_unique<Db>();
    int rc = sqlite3_open_v2(path.c_str(), &db->conn,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string detail = db->conn ? sqlite3_errmsg(db->conn) : sqlite3_errstr(rc);
        return db_error(DbFailure{false, detail});
    }
    sqlite3_busy_timeout(db->conn, 10000);
    DbLock lock(*db);
    // Loads write hundreds of thousands of features through this one connection, touching the pages of five
    // indexes at random places; with the default 2 MB cache most of those pages were read again from the file.
    // Feature rows take 500 bytes and more: pages of 8 KiB hold them with less left over and need fewer writes
    // and index levels than the 4 KiB default (a file keeps the size it was made with). A checkpoint waits for
    // the disk twice, and at the default of 1,000 pages a load of 500 MB ran one at nearly every batch it
    // committed; at 5,000 pages (40 MB) there are a tenth as many (run beside the writer: kernel/db/wal_checkpoint.h). A log that grew past 64 MiB (a large
    // delete, a reader holding an old snapshot) is cut back to that when it starts again from the beginning.
    if (auto r = exec_batch_locked(lock,
                                   "PRAGMA page_size = 8192; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                   "PRAGMA cache_size = -65536; PRAGMA wal_autocheckpoint = 5000; "
                                   "PRAGMA journal_size_limit = 67108864;");
        !r)
        return r.error();
    static const char* schema =
        "CREATE TABLE IF NOT EXISTS docs (\n"
        "    id TEXT PRIMARY KEY,\n"
        "    kind TEXT NOT NULL,\n"
        "    org TEXT,\n"
        "    data TEXT NOT NULL,\n"
        "    created_at TEXT NOT NULL,\n"
        "    updated_at TEXT NOT NULL,\n"
        "    created_by TEXT\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_kind_org ON docs(kind, org, updated_at);\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_token ON docs(json_extract(data, '$.token_hash')) WHERE kind = 'api_tokens';\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_email ON docs(json_extract(data, '$.email')) WHERE kind = 'users';\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_role_name ON docs(json_extract(data, '$.name')) WHERE kind = 'roles';\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_job_status ON docs(json_extract(data, '$.status'), created_at) WHERE kind = 'jobs';\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_feature_source ON docs(json_extract(data, '$.source'), json_extract(data, '$.seq')) WHERE kind = 'features';\n"
        // Serves the job claim's order exactly (kClaimNextJobStatement), so a claim sorts nothing.
        "CREATE INDEX IF NOT EXISTS idx_docs_job_claim ON docs(json_extract(data, '$.status'), "
        "COALESCE(json_extract(data, '$.priority'), 0) DESC, created_at) WHERE kind = 'jobs';\n"
        // The daily maintenance: read notifications by age, and expired kv rows, each found by one search.
        "CREATE INDEX IF NOT EXISTS idx_docs_notification_read ON docs(json_extract(data, '$.read'), created_at) "
        "WHERE kind = 'notifications';\n"
        // Every page operation counts or numbers the pages of one report, and a report's pages are read by it.
        "CREATE INDEX IF NOT EXISTS idx_docs_page_report ON docs(json_extract(data, '$.report')) "
        "WHERE kind = 'report_pages';\n"
        // A project's labels and tasks: its figures are counted after every label change, and its deletion
        // takes them 500 at a time, without reading the labels of every other project.
        "CREATE INDEX IF NOT EXISTS idx_docs_label_project ON docs(json_extract(data, '$.project')) "
        "WHERE kind = 'annotations';\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_task_project ON docs(json_extract(data, '$.project')) "
        "WHERE kind = 'manual_tasks';\n"
        // A space's messages, newest last: its latest one for "my spaces", and the statements over all of them.
        "CREATE INDEX IF NOT EXISTS idx_docs_zuzor_post ON docs(json_extract(data, '$.zuzor'), created_at) "
        "WHERE kind = 'zuzor_posts';\n"
        // A knowledge document's passages: every change of the document removes them before its new cut.
        "CREATE INDEX IF NOT EXISTS idx_docs_passage_doc ON docs(json_extract(data, '$.doc')) "
        "WHERE kind = 'knowledge_chunks';\n"
        // A chat's messages: every question reads its conversation's newest ones as the history (the organisation
        // in the index too, or the kind and organisation index looks the better choice).
        "CREATE INDEX IF NOT EXISTS idx_docs_chat_conversation ON docs(json_extract(data, '$.conversation'), org) "
        "WHERE kind = 'chat_messages';\n"
        // An organisation's passages in the order they were stored (an index entry ends in the rowid), read
        // for every question without sorting them.
        "CREATE INDEX IF NOT EXISTS idx_docs_passage_org ON docs(org) WHERE kind = 'knowledge_chunks';\n"
        // The imagery ticks find open orders, requests and collection tasks by status every 30 seconds, without
        // reading every finished one.
        "CREATE INDEX IF NOT EXISTS idx_docs_order_status ON docs(json_extract(data, '$.status'), created_at) "
        "WHERE kind = 'orders';\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_tasking_status ON docs(json_extract(data, '$.status'), created_at) "
        "WHERE kind = 'taskings';\n"
        "CREATE INDEX IF NOT EXISTS idx_docs_collection_status ON docs(json_extract(data, '$.status'), created_at) "
        "WHERE kind = 'collection_tasks';\n"
        "CREATE TABLE IF NOT EXISTS kv (\n"
        "    key TEXT PRIMARY KEY,\n"
        "    value TEXT NOT NULL,\n"
        "    expires_at INTEGER\n"
        ");\n"
        "CREATE INDEX IF NOT EXISTS idx_kv_expires ON kv(expires_at);\n"
        // What an open keeps about the folder for the next one (the digest of its seeded rows), apart from
        // kv, whose rows are the program's values.
        "CREATE TABLE IF NOT EXISTS open_marks (\n"
        "    key TEXT PRIMARY KEY,\n"
        "    value TEXT NOT NULL\n"
        ");";
    // The batch changes nothing on a file it already ran on, so such a file skips it; a file from before
    // (or a new one) runs it and is marked. A later schema change raises the number.
    auto version = query_rows_locked(lock, "PRAGMA user_version", {});
    if (!version) return version.error();
    const std::int64_t* stored =
        !version->empty() && !version->front().empty() ? std::get_if<std::int64_t>(&version->front().front()) : nullptr;
    if (!stored || *stored != kSchemaVersion) {
        if (auto r = exec_batch_locked(lock, schema); !r) return r.error();
        if (auto r = exec_batch_locked(lock, "PRAGMA user_version = " + std::to_string(kSchemaVersion)); !r)
            return r.error();
    }
    // Empty for an in-memory or temporary database, which a second connection would not see.
    if (const char* file = sqlite3_db_filename(db->conn, "main"); file && *file) db->reader_path = file;
    db->checkpointer = std::make_unique<WalCheckpointer>();
    take_over_checkpoints(db->conn, *db->checkpointer, db->reader_path);
    return db;
}

Result<void> watch_account_rows(Db& db) {
    if (db.account_rows_watched.load(std::memory_order_acquire)) return {};
    DbLock lock(db);
    if (db.account_rows_watched.load()) return {};
    sqlite3_preupdate_hook(db.conn, account_row_changing, &db);
    db.account_rows_watched.store(true, std::memory_order_release);
    return {};
}

static bool run_batch(DbLock& lock, const char* sql, DbFailure& failure) {
    char* msg = nullptr;
    if (sqlite3_exec(lock.conn(), sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    failure = DbFailure{false, msg ? msg : sqlite3_errmsg(lock.conn())};
    sqlite3_free(msg);
    return false;
}

// The open's shared read transaction ends before anything else runs in it, so a write starts from the
// last commit exactly as it would have without it.
static bool end_open_reads_snapshot(DbLock& lock, DbFailure& failure) {
    Db& db = lock.db();
    if (!db.open_reads_snapshot) return true;
    db.open_reads_snapshot = false;
    if (sqlite3_get_autocommit(lock.conn())) return true;  // already ended (a rollback)
    return run_batch(lock, "COMMIT", failure);
}

// An open runs a few dozen small reads; on its own each took and gave back the log's read lock (two fcntl
// calls and a check of the shared index), which cost more than most of those reads. Sharing one snapshot
// between writes reads what those statements would have read had they all run at its start.
static bool share_open_reads_snapshot(DbLock& lock, sqlite3_stmt* stmt, DbFailure& failure) {
    Db& db = lock.db();
    if (!sqlite3_stmt_readonly(stmt)) return end_open_reads_snapshot(lock, failure);
    const bool outside_transaction = sqlite3_get_autocommit(lock.conn()) != 0;
    if (db.open_reads_snapshot && outside_transaction) db.open_reads_snapshot = false;  // a rollback ended it
    if (db.open_reads_snapshot || !outside_transaction) return true;
    if (!run_batch(lock, "BEGIN DEFERRED", failure)) return false;
    db.open_reads_snapshot = true;
    return true;
}

Result<void> finish_open_reads(Db& db) {
    DbLock lock(db);
    DbFailure failure;
    const bool ended = end_open_reads_snapshot(lock, failure);
    db.reads_on_writer = false;
    if (!ended) return db_error(failure);
    return {};
}

Result<void> exec_batch_locked(DbLock& lock, const std::string& sql) {
    DbFailure failure;
    if (!end_open_reads_snapshot(lock, failure) || !run_batch(lock, sql.c_str(), failure)) return db_error(failure);
    return {};
}

// Checks the parameter count and binds.
static bool bind_params(sqlite3* conn, sqlite3_stmt* stmt, const std::string& sql, const SqlParams& params,
                        DbFailure& failure) {
    int declared = sqlite3_bind_parameter_count(stmt);
    if (declared != static_cast<int>(params.size())) {
        failure = DbFailure{false, "statement declares " + std::to_string(declared) + " parameters but " +
                                       std::to_string(params.size()) + " were given: " + sql};
        return false;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        int idx = static_cast<int>(i + 1);
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(stmt, idx);
                else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(stmt, idx, v);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt, idx, v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                else
                    return sqlite3_bind_blob(stmt, idx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
            },
            params[i]);
        if (rc != SQLITE_OK) {
            failure = failure_of(conn);
            return false;
        }
    }
    return true;
}

// Prepares through the cache, checks the parameter count and binds.
static sqlite3_stmt* prepare_bound(sqlite3* conn, StatementCache& cache, const std::string& sql,
                                   const SqlParams& params, DbFailure& failure) {
    sqlite3_stmt* stmt = cache.get(conn, sql, failure);
    if (!stmt) return nullptr;
    if (!bind_params(conn, stmt, sql, params, failure)) return nullptr;
    return stmt;
}

static sqlite3_stmt* prepare_bound(DbLock& lock, const std::string& sql, const SqlParams& params, DbFailure& failure) {
    sqlite3_stmt* stmt = prepare_bound(lock.conn(), lock.db().cache, sql, params, failure);
    if (stmt && lock.db().reads_on_writer.load(std::memory_order_relaxed) &&
        !share_open_reads_snapshot(lock, stmt, failure))
        return nullptr;
    return stmt;
}

// Leaves the statement reset so it holds no read lock between uses.
struct ResetOnExit {
    sqlite3_stmt* stmt;
    ~ResetOnExit() {
        if (stmt) sqlite3_reset(stmt);
    }
};

Result<std::int64_t> run_locked(DbLock& lock, const std::string& sql, const SqlParams& params) {
    DbFailure f;
    sqlite3_stmt* stmt = prepare_bound(lock, sql, params, f);
    if (!stmt) return db_error(f);
    ResetOnExit guard{stmt};
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return db_error(failure_of(lock.conn()));
    return static_cast<std::int64_t>(sqlite3_changes64(lock.conn()));
}

static SqlValue column_value(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
            int n = sqlite3_column_bytes(stmt, col);
            return SqlBlob{std::vector<unsigned char>(p, p + n)};
        }
        default: return std::monostate{};
    }
}

static Result<std::vector<SqlRow>> collect_rows(sqlite3_stmt* stmt) {
    std::vector<SqlRow> rows;
    int cols = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        SqlRow row;
        row.reserve(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) row.push_back(column_value(stmt, c));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return db_error(failure_of(sqlite3_db_handle(stmt)));
    return rows;
}

Result<std::vector<SqlRow>> query_rows_locked(DbLock& lock, const std::string& sql, const SqlParams& params) {
    DbFailure f;
    sqlite3_stmt* stmt = prepare_bound(lock, sql, params, f);
    if (!stmt) return db_error(f);
    ResetOnExit guard{stmt};
    return collect_rows(stmt);
}

static std::optional<std::string> text_column(sqlite3_stmt* row, int col, bool nullable, bool& bad) {
    int type = sqlite3_column_type(row, col);
    if (type == SQLITE_NULL) {
        if (!nullable) bad = true;
        return std::nullopt;
    }
    if (type != SQLITE_TEXT) {
        bad = true;
        return std::nullopt;
    }
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(row, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(row, col)));
}

std::variant<Document, DbFailure> row_to_doc(sqlite3_stmt* row) {
    Document doc;
    {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(row, 3));
        std::string_view text = p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(row, 3))) : "";
        Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
        if (parsed.is_discarded()) return DbFailure{false, "invalid column type or JSON text at column 3 (data)"};
        doc.data = parsed.is_object() ? std::move(parsed) : Json::object();
    }
    bool bad = false;
    auto id = text_column(row, 0, false, bad);
    auto kind = text_column(row, 1, false, bad);
    doc.org = text_column(row, 2, true, bad);
    auto created = text_column(row, 4, false, bad);
    auto updated = text_column(row, 5, false, bad);
    doc.created_by = text_column(row, 6, true, bad);
    if (bad) return DbFailure{false, "invalid column type in a docs row"};
    doc.id = *id;
    doc.kind = *kind;
    doc.created_at = *created;
    doc.updated_at = *updated;
    return doc;
}

std::variant<std::vector<Document>, DbFailure> collect_doc_rows(sqlite3_stmt* rows) {
    std::vector<Document> out;
    int rc;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        auto d = row_to_doc(rows);
        if (auto* f = std::get_if<DbFailure>(&d)) return *f;
        out.push_back(std::move(std::get<Document>(d)));
    }
    if (rc != SQLITE_DONE) return DbFailure{false, sqlite3_errmsg(sqlite3_db_handle(rows))};
    return out;
}

Result<std::vector<Document>> query_docs_locked(DbLock& lock, const std::string& sql, const SqlParams& params) {
    DbFailure f;
    sqlite3_stmt* stmt = prepare_bound(lock, sql, params, f);
    if (!stmt) return db_error(f);
    ResetOnExit guard{stmt};
    auto r = collect_doc_rows(stmt);
    if (auto* fail = std::get_if<DbFailure>(&r)) return db_error(*fail);
    return std::move(std::get<std::vector<Document>>(r));
}

std::variant<Document, DbFailure> query_doc_row(DbLock& lock, const std::string& sql,
                                                const std::vector<std::string>& params) {
    SqlParams p(params.begin(), params.end());
    DbFailure f;
    sqlite3_stmt* stmt = prepare_bound(lock, sql, p, f);
    if (!stmt) return f;
    ResetOnExit guard{stmt};
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return DbFailure{true, "no rows"};
    if (rc != SQLITE_ROW) return failure_of(lock.conn());
    return row_to_doc(stmt);
}

// A read-only statement prepared on the held read connection, or null when the writer must run it.
static sqlite3_stmt* prepare_read(ReadLock& lock, const std::string& sql, const SqlParams& params, DbFailure& failure,
                                  bool& failed) {
    failed = false;
    ReadConn* reader = lock.conn();
    if (!reader) return nullptr;
    sqlite3_stmt* stmt = reader->cache.get(reader->conn, sql, failure);
    if (!stmt) {
        failed = true;
        return nullptr;
    }
    if (!sqlite3_stmt_readonly(stmt)) return nullptr;
    if (!bind_params(reader->conn, stmt, sql, params, failure)) {
        failed = true;
        return nullptr;
    }
    return stmt;
}

Result<std::vector<Document>> query_docs_read(ReadLock& lock, const std::string& sql, const SqlParams& params) {
    DbFailure f;
    bool failed = false;
    if (sqlite3_stmt* stmt = prepare_read(lock, sql, params, f, failed)) {
        ResetOnExit guard{stmt};
        auto r = collect_doc_rows(stmt);
        if (auto* fail = std::get_if<DbFailure>(&r)) return db_error(*fail);
        return std::move(std::get<std::vector<Document>>(r));
    }
    if (failed) return db_error(f);
    DbLock writer(lock.db());
    return query_docs_locked(writer, sql, params);
}

Result<std::vector<SqlRow>> query_rows_read(ReadLock& lock, const std::string& sql, const SqlParams& params) {
    DbFailure f;
    bool failed = false;
    if (sqlite3_stmt* stmt = prepare_read(lock, sql, params, f, failed)) {
        ResetOnExit guard{stmt};
        return collect_rows(stmt);
    }
    if (failed) return db_error(f);
    DbLock writer(lock.db());
    return query_rows_locked(writer, sql, params);
}

static Result<void> visit_rows(sqlite3_stmt* stmt, const std::function<Result<void>(sqlite3_stmt*)>& visit) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (auto r = visit(stmt); !r) return r;
    if (rc != SQLITE_DONE) return db_error(failure_of(sqlite3_db_handle(stmt)));
    return {};
}

Result<void> visit_rows_read(ReadLock& lock, const std::string& sql, const SqlParams& params,
                             const std::function<Result<void>(sqlite3_stmt*)>& visit) {
    DbFailure f;
    bool failed = false;
    if (sqlite3_stmt* stmt = prepare_read(lock, sql, params, f, failed)) {
        ResetOnExit guard{stmt};
        return visit_rows(stmt, visit);
    }
    if (failed) return db_error(f);
    DbLock writer(lock.db());
    sqlite3_stmt* stmt = prepare_bound(writer, sql, params, f);
    if (!stmt) return db_error(f);
    ResetOnExit guard{stmt};
    return visit_rows(stmt, visit);
}

Result<std::int64_t> db_run_statement(Db& db, const std::string& sql, const SqlParams& params) {
    DbLock lock(db);
    return run_locked(lock, sql, params);
}

Result<std::vector<Document>> db_query_docs(Db& db, const std::string& sql, const SqlParams& params) {
    ReadLock lock(db);
    return query_docs_read(lock, sql, params);
}

Result<std::vector<SqlRow>> db_query_rows(Db& db, const std::string& sql, const SqlParams& params) {
    ReadLock lock(db);
    return query_rows_read(lock, sql, params);
}

static SqlValue opt_text(const std::optional<std::string>& v) {
    if (!v) return std::monostate{};
    return *v;
}

static const char* const kInsertDocStatement =
    "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)";

Result<Document> insert_doc_row_locked(DbLock& lock, const std::string& kind, const std::optional<std::string>& org,
                                       const Json& data, const std::optional<std::string>& created_by) {
    Document doc;
    doc.id = new_id();
    doc.kind = kind;
    doc.org = org;
    doc.created_at = now_text();
    doc.updated_at = doc.created_at;
    doc.created_by = created_by;
    doc.data = data.is_object() ? data : Json::object();
    auto text = encode_json(doc.data);
    if (!text) return text.error();
    auto r = run_locked(lock, kInsertDocStatement,
                        {doc.id, doc.kind, opt_text(doc.org), *text, doc.created_at, opt_text(doc.created_by)});
    if (!r) return r.error();
    return doc;
}

Result<Document> insert_doc_row(Engine& engine, const std::string& kind, const std::optional<std::string>& org,
                                const Json& data, const std::optional<std::string>& created_by) {
    DbLock lock(*engine.db);
    return insert_doc_row_locked(lock, kind, org, data, created_by);
}

Result<void> update_doc_row(Engine& engine, const Document& doc) {
    auto text = encode_json(doc.data);
    if (!text) return text.error();
    auto r = db_run_statement(*engine.db, "UPDATE docs SET data = ?1, updated_at = ?2 WHERE id = ?3 AND kind = ?4",
                              {*text, now_text(), doc.id, doc.kind});
    if (!r) return r.error();
    if (*r == 0) return not_found(doc.kind + " not found");
    return {};
}

Result<bool> delete_doc_row_locked(DbLock& lock, const std::string& id) {
    auto r = run_locked(lock, "DELETE FROM docs WHERE id = ?1", {id});
    if (!r) return r.error();
    return *r > 0;
}

Result<bool> delete_doc_row(Engine& engine, const std::string& id) {
    DbLock lock(*engine.db);
    return delete_doc_row_locked(lock, id);
}

Result<std::optional<Document>> load_doc(Engine& engine, const std::string& kind, const std::string& id) {
    const std::string sql =
        std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = " + sql_text_literal(kind) + " AND id = ?1";
    auto rows = db_query_docs(*engine.db, sql, {id});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<Document>{};
    return std::optional<Document>(std::move(rows->front()));
}

// Expiry follows the process clock, so tests that move it see values expire.
static std::int64_t now_seconds() { return unix_now(); }

Result<std::optional<std::string>> kv_get(Db& db, const std::string& key) {
    auto rows = db_query_rows(db, "SELECT value FROM kv WHERE key = ?1 AND (expires_at IS NULL OR expires_at > ?2)",
                              {key, now_seconds()});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<std::string>{};
    if (auto* s = std::get_if<std::string>(&(*rows)[0][0])) return std::optional<std::string>(*s);
    return std::optional<std::string>{};
}

Result<void> kv_set(Db& db, const std::string& key, const std::string& value, std::optional<std::int64_t> lifetime) {
    SqlValue expires = std::monostate{};
    if (lifetime) expires = now_seconds() + *lifetime;
    auto r = db_run_statement(db,
                              "INSERT INTO kv (key, value, expires_at) VALUES (?1, ?2, ?3)\n"
                              "                 ON CONFLICT(key) DO UPDATE SET value = excluded.value, expires_at = "
                              "excluded.expires_at",
                              {key, value, expires});
    if (!r) return r.error();
    return {};
}

Result<void> kv_delete(Db& db, const std::string& key) {
    auto r = db_run_statement(db, "DELETE FROM kv WHERE key = ?1", {key});
    if (!r) return r.error();
    return {};
}

Result<void> kv_purge(Db& db) {
    // Looked for first on a read connection: every open purges, and most find nothing, so most take no
    // write lock (which would wait behind another process's write).
    const std::int64_t now = now_seconds();
    auto due = db_query_rows(db, "SELECT EXISTS(SELECT 1 FROM kv WHERE expires_at IS NOT NULL AND expires_at <= ?1)",
                             {now});
    if (!due) return due.error();
    if (!due->empty() && !due->front().empty()) {
        if (auto* any = std::get_if<std::int64_t>(&due->front().front()); any && *any == 0) return {};
    }
    auto r = db_run_statement(db, "DELETE FROM kv WHERE expires_at IS NOT NULL AND expires_at <= ?1", {now});
    if (!r) return r.error();
    return {};
}

// Through the statement cache: every grouped write begins and commits a transaction, and compiling the two
// statements again each time was a tenth of a small write's cost.
static Result<void> run_transaction_statement(DbLock& lock, const std::string& sql) {
    DbFailure failure;
    if (!end_open_reads_snapshot(lock, failure)) return db_error(failure);
    sqlite3_stmt* stmt = lock.db().cache.get(lock.conn(), sql, failure);
    if (!stmt) return db_error(failure);
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return db_error(failure_of(lock.conn()));
    return {};
}

Result<void> Transaction::begin() {
    static const std::string immediate = "BEGIN IMMEDIATE", deferred = "BEGIN DEFERRED";
    return run_transaction_statement(lock_, mode_ == TxMode::immediate ? immediate : deferred);
}

Result<void> Transaction::commit() {
    static const std::string commit = "COMMIT";
    return run_transaction_statement(lock_, commit);
}

Transaction::~Transaction() {
    // Only roll back what is really open: a failed COMMIT or an error may already have ended it.
    if (!sqlite3_get_autocommit(lock_.conn())) sqlite3_exec(lock_.conn(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// Besides the four pairs its declaration names: a project's labels and tasks, which its figures count and its
// deletion takes, a report's pages, which every page operation counts and numbers, and a knowledge document's
// passages.
const char* hot_lookup_statement(std::string_view kind, std::string_view path) {
    if (kind == "api_tokens" && path == "$.token_hash")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'api_tokens' AND "
               "json_extract(data, '$.token_hash') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "users" && path == "$.email")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'users' AND "
               "json_extract(data, '$.email') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "jobs" && path == "$.status")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'jobs' AND "
               "json_extract(data, '$.status') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "annotations" && path == "$.project")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'annotations' AND "
               "json_extract(data, '$.project') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "manual_tasks" && path == "$.project")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'manual_tasks' AND "
               "json_extract(data, '$.project') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "features" && path == "$.source")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'features' AND "
               "json_extract(data, '$.source') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "report_pages" && path == "$.report")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'report_pages' "
               "AND json_extract(data, '$.report') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "orders" && path == "$.status")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'orders' AND "
               "json_extract(data, '$.status') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "taskings" && path == "$.status")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'taskings' AND "
               "json_extract(data, '$.status') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "collection_tasks" && path == "$.status")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = "
               "'collection_tasks' AND json_extract(data, '$.status') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    if (kind == "knowledge_chunks" && path == "$.doc")
        return "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'knowledge_chunks' "
               "AND json_extract(data, '$.doc') = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
    return nullptr;
}

}  // namespace vuo
