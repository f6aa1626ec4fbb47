// The package import and the exports are built on the table readers; until each one is, its declaration
// answers that it is missing rather than pretending to run.
#include "modules/ingestion/ingestion.h"

namespace vuo {

Result<Json> import_package(JobContext&) { return unavailable("Import a package is not in this build yet."); }

Result<Json> export_source(JobContext&) { return unavailable("Export a source is not in this build yet."); }

Result<Json> export_package(JobContext&) { return unavailable("Export a package is not in this build yet."); }

}  // namespace vuo
