// The loads and the preview are built on the table readers; until each one is, its declaration answers
// that it is missing rather than pretending to run.
#include "modules/ingestion/ingestion.h"

namespace vuo {

Result<Json> run_ingest(JobContext&, bool download) {
    return unavailable(download ? "Load a file from the web is not in this build yet."
                                : "Load a file is not in this build yet.");
}

Result<Json> preview_file(const Context&, const Json&) {
    return unavailable("Preview a file is not in this build yet.");
}

}  // namespace vuo
