#pragma once
// The runners and the handler the ingestion declarations bind by name.
#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// ingest.file (download off) and ingest.url (download on).
Result<Json> run_ingest(JobContext& job, bool download);
Result<Json> import_package(JobContext& job);
Result<Json> export_source(JobContext& job);
Result<Json> export_package(JobContext& job);
// The command ingest.preview.
Result<Json> preview_file(const Context& ctx, const Json& args);

}  // namespace vuo
