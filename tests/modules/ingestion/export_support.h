/*
 * Seeds an engine, runs a job to its end and hands back the job document and file bytes for a test
 * to compare. ExportKit owns the engine and an admin context, which the overloads without a
 * context pass on. Setup steps that fail throw std::runtime_error, so a test stops there instead
 * of checking against half-made data. record_progress and cancel_at install SQL triggers on the
 * docs table and must be called before run, since they react to the updates the job makes while it
 * runs.
 */
#pragma once
// A kit engine with sources and features made through the document store and the feature store, export and
// import jobs run by hand, and the stored files and job updates they leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"

namespace vuo::exporting {

struct ExportKit {
    explicit ExportKit(const ConfigEdit& edit = {}, const RegisterFn& extra = {})
        : kit(start_test_kit(extra, edit)), admin(kit_admin_context(kit)) {}
    // Has to stay above admin: members are built in this order, and admin is made from kit.
    TestKit kit;
    Context admin;

    Engine& engine() { return *kit.engine; }

    // The name argument replaces any "name" in extra, while a "kind" in extra is kept; only
    // without one does the source become "vector".
    std::string make_source(const Context& ctx, const std::string& name, Json extra = Json::object()) {
        extra["name"] = name;
        if (!extra.contains("kind")) extra["kind"] = "vector";
        auto doc = create_doc(ctx, "sources", extra);
        if (!doc) throw std::runtime_error("source: " + doc.error().message);
        return doc->id;
    }
    std::string make_source(const std::string& name, Json extra = Json::object()) {
        return make_source(admin, name, std::move(extra));
    }

    // Writes to the row itself, past the checks of create_doc, so names that would be refused
    // there can be tested.
    void rename(const std::string& id, const std::string& name) {
        auto r = db_run_statement(*engine().db, "UPDATE docs SET data = json_set(data, '$.name', ?1) WHERE id = ?2",
                                  {name, id});
        if (!r) throw std::runtime_error("rename: " + r.error().message);
    }

    void add_features(const Context& ctx, const std::string& source, const std::vector<NewFeature>& rows) {
        // Inserts in batches of 5000: 12000 rows go in as 5000, 5000 and 2000. An empty list
        // inserts nothing. The context must belong to an organisation, as org_id is dereferenced.
        for (std::size_t i = 0; i < rows.size(); i += 5000) {
            std::vector<NewFeature> part(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                         rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + 5000)));
            auto r = insert_features(engine(), *ctx.actor.org_id, source, ctx.actor.user_id, part);
            if (!r) throw std::runtime_error("features: " + r.error().message);
        }
    }
    void add_features(const std::string& source, const std::vector<NewFeature>& rows) {
        add_features(admin, source, rows);
    }
    void add_points(const std::string& source, int n) {
        std::vector<NewFeature> rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            rows[static_cast<std::size_t>(i)].fid = "f" + std::to_string(i);
            // The remainders keep longitude within 0 to 179 and latitude within 0 to 79 for any n;
            // row 200 lands on [20, 40].
            rows[static_cast<std::size_t>(i)].geometry = Json{{"type", "Point"}, {"coordinates", {i % 180, i % 80}}};
            rows[static_cast<std::size_t>(i)].properties = {{"n", i}};
        }
        add_features(source, rows);
    }

    // Queues the job as `ctx` and runs it; the job document as it ended.
    Document run(const Context& ctx, const std::string& kind, const Json& payload) {
        // A payload refused here throws, so a test that expects such a refusal calls enqueue_job
        // itself. A job that starts and then fails does not throw; its status and error are in the
        // returned document.
        auto job = enqueue_job(ctx, kind, kind, payload, std::nullopt, false);
        if (!job) throw std::runtime_error("enqueue: " + job.error().message);
        auto ran = run_jobs_now(kit);
        if (!ran) throw std::runtime_error("run: " + ran.error().message);
        // Loaded again because `job` still holds the document as it was when queued.
        auto done = load_doc(engine(), "jobs", job->id);
        if (!done || !*done) throw std::runtime_error("job vanished");
        return **done;
    }
    Document run(const std::string& kind, const Json& payload) { return run(admin, kind, payload); }

    std::string file_bytes(const std::string& file_id) {
        auto loaded = read_stored_file(kit_system_context(kit), file_id);
        if (!loaded) throw std::runtime_error("file: " + loaded.error().message);
        return loaded->bytes;
    }
    Document file_doc(const std::string& file_id) {
        auto doc = load_doc(engine(), "files", file_id);
        if (!doc || !*doc) throw std::runtime_error("no files document");
        return **doc;
    }

    // The condition is pasted into the SQL as it stands and counts over all organisations unless
    // it names one.
    std::int64_t count(const std::string& where) {
        auto rows = db_query_rows(*engine().db, "SELECT count(*) FROM docs WHERE " + where, {});
        if (!rows) throw std::runtime_error("count: " + rows.error().message);
        return std::get<std::int64_t>(rows->front().front());
    }
    std::vector<std::string> part_files() {
        std::vector<std::string> parts;
        // With an error code, a missing tmp folder gives an empty list instead of an exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(kit.folder / "tmp", ec))
            if (e.path().extension() == ".part") parts.push_back(e.path().filename().string());
        return parts;
    }

    void exec(const std::string& sql) {
        // Held over the whole batch, so several statements in one text run without another user of
        // the database in between.
        DbLock lock(*engine().db);
        auto r = exec_batch_locked(lock, sql);
        if (!r) throw std::runtime_error("sql: " + r.error().message);
    }
    // Every (progress, message) a job document is given from now on.
    void record_progress() {
        // IS NOT treats null as an ordinary value, so a job's first message is logged as well;
        // with <> the comparison to the missing old message would be null and the row lost.
        // Updates that keep the message add nothing. Call it once per kit, since the table can
        // only be created once.
        exec("CREATE TABLE progress_log(progress REAL, message TEXT);"
             "CREATE TRIGGER progress_seen AFTER UPDATE ON docs WHEN new.kind = 'jobs' AND "
             "json_extract(new.data, '$.message') IS NOT json_extract(old.data, '$.message') BEGIN "
             "INSERT INTO progress_log VALUES (json_extract(new.data, '$.progress'), "
             "json_extract(new.data, '$.message')); END;");
    }
    std::vector<std::pair<double, std::string>> progress_seen() {
        auto rows = db_query_rows(*engine().db, "SELECT progress, message FROM progress_log ORDER BY rowid", {});
        std::vector<std::pair<double, std::string>> out;
        if (!rows) return out;
        for (const auto& row : *rows) {
            // Anything that is not a number becomes -1, which cannot be taken for a real fraction.
            double p = std::holds_alternative<double>(row[0]) ? std::get<double>(row[0])
                       : std::holds_alternative<std::int64_t>(row[0]) ? static_cast<double>(std::get<std::int64_t>(row[0]))
                                                                      : -1;
            out.emplace_back(p, std::holds_alternative<std::string>(row[1]) ? std::get<std::string>(row[1]) : "");
        }
        return out;
    }
    // The job is asked to cancel as soon as its message becomes this.
    void cancel_at(const std::string& message) {
        // The status changes within the very update that writes the message, so the job is
        // cancelled at an exact point and not by timing. The trigger's own update no longer
        // matches, because the status has left 'running'. The message goes between single quotes
        // and must not contain one.
        exec("CREATE TRIGGER cancel_seen AFTER UPDATE ON docs WHEN new.kind = 'jobs' AND "
             "json_extract(new.data, '$.message') = '" + message + "' AND "
             "json_extract(new.data, '$.status') = 'running' BEGIN "
             "UPDATE docs SET data = json_set(data, '$.status', 'cancelling') WHERE id = new.id; END;");
    }
};

inline std::string job_status(const Document& job) { return job.data.value("status", ""); }
inline std::string job_error(const Document& job) { return job.data.value("error", ""); }
inline Json job_result(const Document& job) { return job.data.value("result", Json()); }

inline NewFeature export_row(std::optional<std::string> fid, std::optional<std::string> label, Json geometry,
                             Json properties) {
    NewFeature row;
    row.fid = std::move(fid);
    row.label = std::move(label);
    // A null shape leaves the optional unset instead of storing a JSON null in it.
    if (!geometry.is_null()) row.geometry = std::move(geometry);
    row.properties = std::move(properties);
    return row;
}

}  // namespace vuo::exporting
