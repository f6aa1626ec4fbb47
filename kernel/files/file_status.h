#pragma once
// The status of a stored file while an "ingest.file" job loads it: processing, then completed or failed.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"

namespace vuo {

struct Engine;

// The job's payload.file when the job is of kind "ingest.file" and the file is of the job's organisation.
std::optional<Document> file_of_ingest_job(Engine& engine, const Document& job);
// Writes the status unless it is already that; a refused update is printed, never returned.
void set_file_status(const Context& ctx, const Document& file, const std::string& status);
// The after_create hook on jobs: marks the job's file "processing".
Result<void> mark_file_processing(const Context& ctx, const Document& job);
// The listener on "job.": "job.succeeded" and "job.cancelled" mark it "completed", "job.failed" "failed".
Result<void> follow_job_file_status(const Context& ctx, const Event& event);

}  // namespace vuo
