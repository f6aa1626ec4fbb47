/*
 * Gives administrators figures about the installation, a database check, a clean-up of old rows
 * and a backup job, all hung on the registry by register_system_admin. The commands test the
 * caller's rights first and answer Json. The clean-up is a table of delete statements, each with
 * one cut-off, shared by the command and the scheduled tick. A backup's rights are checked when
 * the job is created and again when it runs; the copy goes straight into the file writer's
 * temporary file, by SQLite's online backup or else by VACUUM INTO, and is then finished as a
 * stored file.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/files/sweep.h"
#include "kernel/jobs/job_context.h"
#include "modules/system/system.h"

namespace vuo {

namespace fs = std::filesystem;

namespace {

constexpr double kMegabyte = 1048576.0;
constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kKeepMessagesSeconds = 7776000;  // 90 days
constexpr int kBackupPagesPerStep = 1024;
const char* const kBackupRefused = "only a system administrator can back up the database";

Result<void> require_system_admin(const Context& ctx) {
    if (ctx.actor.superadmin || ctx.actor.system) return {};
    return forbidden("only a system administrator can do this");
}

std::string seconds_text(std::int64_t unix_seconds) { return time_text_of_millis(unix_seconds * 1000); }

// Adds up sizes as far as they can be read: a folder that cannot be opened gives 0, an entry that
// cannot be examined is left out, and an error while stepping ends that folder with the sum so
// far. The result can therefore be too low, but the figures still come back.
std::uint64_t folder_size(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return 0;
    std::uint64_t total = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat: links are counted as themselves and never followed.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) total += folder_size(it->path());
        else total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

Result<Json> group_counts(Engine& engine, const std::string& sql) {
    auto rows = sql_rows(engine, sql, {});
    if (!rows) return rows.error();
    Json out = Json::object();
    for (const SqlJsonRow& row : *rows) {
        if (row.size() < 2) continue;
        std::string key = row[0].is_string() ? row[0].get<std::string>() : "unknown";
        out[key] = row[1];
    }
    return out;
}

Result<std::int64_t> sql_execute(Engine& engine, const std::string& sql, const SqlParams& params) {
    return db_run_statement(*engine.db, sql, params);
}

Result<Json> system_stats(const Context& ctx, const Json&) {
    if (auto r = require_system_admin(ctx); !r) return r.error();
    Engine& engine = *ctx.engine;
    struct stat st {};
    // Only the main file is measured, so pages still in a -wal file beside it are not in the
    // figure. A file that cannot be examined gives 0.
    double database_bytes = ::stat(engine.config.db_path().c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
    double files_bytes = static_cast<double>(folder_size(engine.config.blobs_dir()));
    auto documents = group_counts(engine, kStatsDocumentsStatement);
    if (!documents) return documents.error();
    auto jobs = group_counts(engine, kStatsJobsStatement);
    if (!jobs) return jobs.error();
    auto organizations = count_docs(engine, "organizations", std::nullopt);
    if (!organizations) return organizations.error();
    auto users = count_docs(engine, "users", std::nullopt);
    if (!users) return users.error();
    return Json{{"database_mb", database_bytes / kMegabyte},
                {"files_mb", files_bytes / kMegabyte},
                {"documents", std::move(*documents)},
                {"jobs", std::move(*jobs)},
                {"organizations", *organizations},
                {"users", *users}};
}

Result<Json> integrity_check(const Context& ctx, const Json&) {
    if (auto r = require_system_admin(ctx); !r) return r.error();
    auto rows = sql_rows(ctx, "PRAGMA integrity_check", {});
    if (!rows) return rows.error();
    Json messages = Json::array();
    for (const SqlJsonRow& row : *rows)
        if (!row.empty() && row[0].is_string()) messages.push_back(row[0]);
    // SQLite answers a single row "ok" for a sound database and rows describing the problems
    // otherwise. `ok` is worked out before `messages` is moved into the answer.
    bool ok = messages.size() == 1 && messages[0] == "ok";
    return Json{{"messages", std::move(messages)}, {"ok", ok}};
}

Result<Json> maintenance_command(const Context& ctx, const Json& args) {
    if (auto r = require_system_admin(ctx); !r) return r.error();
    std::int64_t keep_days = 30;
    if (auto it = args.find("keep_days"); it != args.end() && it->is_number_integer()) {
        // An unsigned number too large for int64 becomes INT64_MAX, which run_maintenance_at
        // refuses as above 3650. A value that is no integer is passed over and leaves the default
        // of 30.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            keep_days = INT64_MAX;
        else
            keep_days = it->get<std::int64_t>();
    }
    return run_maintenance(ctx, keep_days);
}

Result<void> maintenance_tick(const Context& ctx) {
    // The result is held back so that the file sweep runs even when the clean-up of rows failed.
    auto done = run_maintenance(ctx, 30);
    // The sweep prints its own failures; they never fail the tick.
    (void)sweep_file_store(*ctx.engine, wall_now());
    if (!done) return done.error();
    return {};
}

// --- the backup ---

std::string backup_file_name(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "vuo-backup-%Y%m%dT%H%M%SZ.db", &tm);
    return buf;
}

// What SQLite may leave beside a copy; the copy itself belongs to the file writer.
void remove_copy_companions(const fs::path& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) (void)remove_file_quietly(path.string() + suffix);
}

Result<void> vacuum_into(Engine& engine, const fs::path& path) {
    DbLock lock(*engine.db);
    auto r = run_locked(lock, "VACUUM INTO ?1", {path.string()});
    if (!r) return r.error();
    return {};
}

// The copy's source: a read-only connection of its own on the database file, so the copy holds no lock
// of the engine; a database without a file is copied from the engine's connection under its lock.
struct CopySource {
    // Stays null when the copy reads from the engine's connection; sqlite3_close accepts null. A
    // backup reading from `own` has to be finished before this closes, since SQLite refuses to
    // close a connection with an unfinished backup.
    sqlite3* own = nullptr;
    ~CopySource() { sqlite3_close(own); }
};

int backup_step_from(Engine& engine, const CopySource& source, sqlite3_backup* backup) {
    if (source.own) return sqlite3_backup_step(backup, -1);
    DbLock lock(*engine.db);
    // Pages written between two slices through this same connection are carried into the copy by
    // SQLite, so the copy does not start again.
    return sqlite3_backup_step(backup, kBackupPagesPerStep);
}

// SQLite's online backup. From a connection of its own every page is copied in one read transaction: in
// WAL mode that is one snapshot, and the engine's writes go on meanwhile (a slice at a time would start
// again after each of them).
Result<void> online_copy(Engine& engine, const fs::path& path, bool& started) {
    // `started` separates two endings without an error: true means the copy is complete, false
    // means no backup could be set up and copy_database has to take the other way.
    started = false;
    sqlite3* dest = nullptr;
    if (sqlite3_open_v2(path.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::string detail = dest ? sqlite3_errmsg(dest) : "cannot open the backup copy";
        sqlite3_close(dest);
        return db_error(DbFailure{false, detail});
    }
    // The copy is temporary and the stored file is synced when it is finished: no journal, no syncs here.
    sqlite3_exec(dest, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    CopySource source;
    if (!engine.db->reader_path.empty() &&
        sqlite3_open_v2(engine.db->reader_path.c_str(), &source.own, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A reader that cannot be opened is no error: with `own` null again, the copy falls back
        // to the engine's connection, and the destructor does not close the handle twice.
        sqlite3_close(source.own);
        source.own = nullptr;
    }
    sqlite3_backup* backup = nullptr;
    if (source.own) {
        backup = sqlite3_backup_init(dest, "main", source.own, "main");
    } else {
        DbLock lock(*engine.db);
        backup = sqlite3_backup_init(dest, "main", lock.conn(), "main");
    }
    if (!backup) {
        sqlite3_close(dest);
        return {};
    }
    started = true;
    int rc = SQLITE_OK;
    int busy_rounds = 0;
    // SQLITE_DONE ends the copy; SQLITE_OK means pages are left, as happens between slices. Busy
    // answers are counted in a row: 1999 of them wait 5 ms each, about 10 seconds, and the 2000th
    // gives up, while a step that gets through sets the count back to 0.
    while (true) {
        rc = backup_step_from(engine, source, backup);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK) {
            busy_rounds = 0;
            // A lock released and taken straight back is seldom handed over: a waiting request gets a moment.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        // Another process holds the file for a moment: wait a little, within bounds.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy_rounds < 2000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        break;
    }
    // The backup is finished after a failed step too: that frees it and must come before `dest` is
    // closed. On the engine's connection this needs the lock, as each step does.
    int finish_rc;
    if (source.own) {
        finish_rc = sqlite3_backup_finish(backup);
    } else {
        DbLock lock(*engine.db);
        finish_rc = sqlite3_backup_finish(backup);
    }
    // The message belongs to `dest`, so it is copied before closing. It is used when the steps
    // ended well but finishing failed; a failed step is described by its own code.
    std::string detail = sqlite3_errmsg(dest);
    sqlite3_close(dest);
    if (rc != SQLITE_DONE || finish_rc != SQLITE_OK)
        return db_error(DbFailure{false, "backup copy: " + (rc != SQLITE_DONE ? std::string(sqlite3_errstr(rc)) : detail)});
    return {};
}

// Into the file writer's own temporary file, so the copy is written once.
Result<void> copy_database(Engine& engine, const fs::path& path) {
    bool started = false;
    auto copied = online_copy(engine, path, started);
    // VACUUM INTO is tried when no backup could be set up. An error from opening the copy, or from
    // a copy that had begun, goes back as it is.
    if (!started && copied) {
        // VACUUM INTO wants a missing or empty file, and the writer's must stay where it is.
        std::error_code ec;
        fs::resize_file(path, 0, ec);
        if (ec) copied = io_error("cannot empty " + path.string(), ec.value());
        else copied = vacuum_into(engine, path);
    }
    remove_copy_companions(path);
    return copied;
}

// The Actor the runner will get: the recorded token's, else the user's. A narrowed token has no
// superadmin flag, so such a job is refused here instead of failing later.
Result<void> check_backup_job(const Context& ctx, NewDoc& doc) {
    auto kind = doc.data.find("kind");
    if (kind == doc.data.end() || !kind->is_string() || kind->get<std::string>() != "system.backup") return {};
    if (!ctx.actor.user_id) return forbidden(kBackupRefused);
    auto user = load_doc(*ctx.engine, "users", *ctx.actor.user_id);
    if (!user) return user.error();
    if (!*user) return forbidden(kBackupRefused);
    auto token = doc.data.find("token");
    auto actor = token != doc.data.end() && token->is_string()
                     ? actor_for_token(*ctx.engine, **user, token->get<std::string>())
                     : actor_for_user(*ctx.engine, **user);
    if (!actor) return actor.error();
    if (!actor->superadmin) return forbidden(kBackupRefused);
    return {};
}

Result<Json> run_backup(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    // Asked again although check_backup_job did so, because the person's rights may have changed
    // while the job waited.
    if (!owner->actor.superadmin) return forbidden(kBackupRefused);
    Engine& engine = *job.ctx.engine;
    if (auto r = set_job_progress(job, 0.1, "Copying the database"); !r) return r.error();
    auto writer = begin_file_write(*owner);
    if (!writer) return writer.error();
    // From here each step runs only if the one before it succeeded, and a failure of any of them
    // meets one place that discards the temporary file.
    Result<void> saved = copy_database(engine, writer->temp_path());
    if (saved) saved = set_job_progress(job, 0.5, "Saving the copy as a file");
    // SQLite wrote to the file by its path, not through the writer, so the writer has to take over
    // those bytes before it finishes.
    if (saved) saved = adopt_written_bytes(*writer);
    if (!saved) {
        discard_file_write(std::move(*writer));
        return saved.error();
    }
    auto stored = finish_file_write(std::move(*writer), backup_file_name(wall_now()), "application/vnd.sqlite3", "backup",
                                    Json{{"sensitivity", 1000}});
    if (!stored) return stored.error();
    std::int64_t size = doc_int(*stored, "size").value_or(0);
    return Json{{"file", stored->id}, {"size", size}};
}

}  // namespace

const char* const kStatsDocumentsStatement = "SELECT kind, COUNT(*) FROM docs GROUP BY kind";
const char* const kStatsJobsStatement =
    "SELECT COALESCE(json_extract(data, '$.status'), 'unknown'), COUNT(*) FROM docs WHERE kind = 'jobs' GROUP BY 1";
// Rows without an expiry stay. expires_at is compared with whole seconds, unlike the text times of
// the document rules.
const char* const kMaintenanceTemporaryStatement = "DELETE FROM kv WHERE expires_at IS NOT NULL AND expires_at <= ?1";
// Jobs in another state are kept however old they are. A finished job without finished_at is
// judged by when it was created.
const char* const kMaintenanceJobsStatement =
    "DELETE FROM docs WHERE kind = 'jobs' AND json_extract(data, '$.status') IN ('succeeded', 'failed', 'cancelled')"
    " AND COALESCE(json_extract(data, '$.finished_at'), created_at) < ?1";
const char* const kMaintenanceNotificationsStatement =
    "DELETE FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.read') = 1 AND created_at < ?1";
const char* const kMaintenanceOutboxStatement =
    "DELETE FROM docs WHERE kind = 'outbox' AND COALESCE(json_extract(data, '$.at'), created_at) < ?1";
// The type test matters because SQLite orders numbers before text: a numeric expires_at would
// otherwise lie below any text cut-off and its token would be deleted. Tokens with no expiry stay.
const char* const kMaintenanceSessionsStatement =
    "DELETE FROM docs WHERE kind = 'api_tokens' AND json_extract(data, '$.expires_at') < ?1"
    " AND json_type(data, '$.expires_at') = 'text'";

Result<Json> run_maintenance(const Context& ctx, std::int64_t keep_days) {
    return run_maintenance_at(ctx, keep_days, wall_millis());
}

Result<Json> run_maintenance_at(const Context& ctx, std::int64_t keep_days, std::int64_t now_millis) {
    if (keep_days < 1 || keep_days > 3650) return invalid("keep_days must be between 1 and 3650");
    Engine& engine = *ctx.engine;
    const std::int64_t now = now_millis / 1000;
    // `member` names the count in the answer and `cut_off` is bound to ?1. keep_days reaches only
    // the jobs rule: 30 puts its cut-off 2,592,000 seconds back, while notifications and outbox
    // messages use the fixed 90 days.
    struct Rule {
        const char* member;
        const char* sql;
        SqlValue cut_off;
    };
    // The sessions' cut-off is the instant itself, as sign-in compares it.
    const Rule rules[] = {
        {"temporary_data", kMaintenanceTemporaryStatement, now},
        {"jobs", kMaintenanceJobsStatement, seconds_text(now - keep_days * kDaySeconds)},
        {"notifications", kMaintenanceNotificationsStatement, seconds_text(now - kKeepMessagesSeconds)},
        {"outbox_messages", kMaintenanceOutboxStatement, seconds_text(now - kKeepMessagesSeconds)},
        {"sessions", kMaintenanceSessionsStatement, time_text_of_millis(now_millis)},
    };
    Json out = Json::object();
    for (const Rule& rule : rules) {
        // An error ends the run at that rule: later ones are not tried, and the counts gathered so
        // far are not reported.
        auto removed = sql_execute(engine, rule.sql, {rule.cut_off});
        if (!removed) return removed.error();
        out[rule.member] = *removed;
    }
    return out;
}

void register_system_admin(Registry& reg) {
    add_command(reg, command_help(new_command("system.stats", "System figures", system_stats),
                                  "Documents, database size, files, jobs and people across the whole installation."));
    add_command(reg, command_help(new_command("system.integrity", "Check the database", integrity_check),
                                  "Asks the database to check itself for damage."));
    add_command(reg, command_args(command_help(new_command("system.maintenance", "Clean up old data", maintenance_command),
                                               "Removes expired temporary data, old finished jobs, old read "
                                               "notifications and old outbox messages."),
                                  {with_default(field_help(int_field("keep_days"),
                                                           "How many days to keep finished jobs. Default 30."),
                                                Json(30))}));
    JobKind backup = new_job_kind("system.backup", "Back up the database", run_backup);
    backup.help = "Saves a copy of the whole database as a file. Only system administrators can start it.";
    add_job_kind(reg, std::move(backup));
    // Appended to the hooks of the jobs resource, so it sees new jobs of other kinds as well;
    // check_backup_job lets those through.
    extend_resource(reg, "jobs", [](Resource& r) { r.before_create.push_back(check_backup_job); });
    every(reg, "system.maintenance", 86400, maintenance_tick);
}

}  // namespace vuo
