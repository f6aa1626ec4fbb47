/*
 * Keeps a stored file's status in step with the job that loads it. mark_file_processing acts on
 * the job's creation and follow_job_file_status on its end; both find the file with
 * file_of_ingest_job and write with set_file_status. Both answer success even when no file is
 * found or the update is refused, so the status never fails the job's own work.
 */
#include "kernel/files/file_status.h"

#include <cstdio>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"

namespace vuo {

std::optional<Document> file_of_ingest_job(Engine& engine, const Document& job) {
    if (doc_str(job, "kind") != std::optional<std::string>("ingest.file")) return std::nullopt;
    auto payload = job.data.find("payload");
    if (payload == job.data.end() || !payload->is_object()) return std::nullopt;
    auto id = payload->find("file");
    if (id == payload->end() || !id->is_string()) return std::nullopt;
    auto file = load_doc(engine, "files", id->get<std::string>());
    if (!file || !*file) return std::nullopt;
    // set_file_status writes through as_system, so this comparison keeps a job from reaching
    // another organisation's file.
    if ((*file)->org != job.org) return std::nullopt;
    return std::move(**file);
}

void set_file_status(const Context& ctx, const Document& file, const std::string& status) {
    if (doc_str(file, "status") == std::optional<std::string>(status)) return;
    auto r = update_doc(as_system(ctx), "files", file.id, Json{{"status", status}});
    if (!r) {
        std::string line = "could not set the status of file " + file.id + ": " + r.error().message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

Result<void> mark_file_processing(const Context& ctx, const Document& job) {
    if (auto file = file_of_ingest_job(*ctx.engine, job)) set_file_status(ctx, *file, "processing");
    return {};
}

Result<void> follow_job_file_status(const Context& ctx, const Event& event) {
    const char* status = nullptr;
    if (event.name == "job.succeeded" || event.name == "job.cancelled") status = "completed";
    else if (event.name == "job.failed") status = "failed";
    // Other events, such as a job's start, leave the status as it is.
    if (!status) return {};
    if (!event.data.is_object()) return {};
    // Every job's end passes here: only a file load's is worth reading its job for.
    auto kind = event.data.find("kind");
    if (kind == event.data.end() || *kind != "ingest.file") return {};
    auto id = event.data.find("id");
    if (id == event.data.end() || !id->is_string()) return {};
    // The event's kind is only a first filter: the file's id and the organisation come from the
    // job, whose kind file_of_ingest_job tests again.
    auto job = load_doc(*ctx.engine, "jobs", id->get<std::string>());
    if (!job || !*job) return {};
    if (auto file = file_of_ingest_job(*ctx.engine, **job)) set_file_status(ctx, *file, status);
    return {};
}

}  // namespace vuo
