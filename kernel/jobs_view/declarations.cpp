/*
 * Builds the declarations that tie names, help, arguments and permissions to the handlers of this
 * module. Each function builds one through the helpers and returns it; nothing is registered here.
 * Rerunning is offered twice, as a command that takes an id and as an action on a job document,
 * and both handlers end in rerun_job.
 */
#include "kernel/jobs_view/jobs_view.h"

namespace vuo {

Command jobs_counts_command() {
    Command c = new_command("jobs.counts", "Jobs per state", count_jobs_by_group);
    c = command_help(std::move(c),
                     "How many jobs are queued, running, done, failed or cancelled: overall, and for each group "
                     "(ingestion, inference, analytics, training).");
    // The same four names as kJobGroups, which the handler checks against; a new group must be
    // added in both.
    c = command_args(std::move(c), {enum_field("group", {"ingestion", "inference", "analytics", "training"})});
    return command_permission(std::move(c), "jobs:read");
}

Command jobs_bulk_command() {
    Command c = new_command("jobs.bulk", "Run again or cancel many jobs", bulk_job_action);
    // The 200 in this text is kBulkJobLimit written out, so the two change together.
    c = command_help(std::move(c),
                     "Applies rerun or cancel to up to 200 jobs. Every job gets its own answer; one that cannot be "
                     "changed does not stop the others.");
    c = command_args(std::move(c), {required(field_help(json_field("ids"), "A list of job ids")),
                                    required(enum_field("action", {"rerun", "cancel"}))});
    return command_permission(std::move(c), "jobs:write");
}

Command job_rerun_command() {
    Command c = new_command("job.rerun", "Run a job again", rerun_job_command);
    c = command_help(std::move(c), "Queues a new job with the kind and payload of a finished, failed or cancelled one.");
    c = command_args(std::move(c), {required(ref_field("id", "jobs"))});
    return command_permission(std::move(c), "jobs:write");
}

Action jobs_rerun_action() {
    return action_help(new_action("rerun", "Run again as a new job", job_rerun_action),
                       "Queues a new job with the same kind and payload. The new job is charged when it runs, like "
                       "any job.");
}

}  // namespace vuo
