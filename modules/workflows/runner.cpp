#include "modules/workflows/runner.h"

namespace vuo {

// Runs are queued and recorded as jobs already; carrying out their steps is the next piece of work here.
Result<Json> run_workflow_job(JobContext&) { return unavailable("Workflow runs are not ready yet."); }

}  // namespace vuo
