/*
 * Declares the kinds whose records are produced by the kernel's own subsystems: jobs, history,
 * notifications, the credit ledger and the outbox. All their fields are read-only, and apart from
 * jobs they start from system_written, which closes the generic write operations. What a user can
 * still change goes through actions, such as cancelling a job or marking a notification as read,
 * whose handlers are in kernel_handlers.cpp and the jobs view.
 */
#include "kernel/builtin/kernel_resources.h"

#include "kernel/builtin/kernel_handlers.h"
#include "kernel/jobs_view/jobs_view.h"

namespace vuo {

// The switches are plain members of the returned resource, so a caller that needs one of them back
// on can set it afterwards. The access tokens use this as their starting point too.
Resource system_written(std::string name, std::string singular, std::string title, std::string group) {
    Resource r = resource_group(new_resource(std::move(name), std::move(singular), std::move(title)), std::move(group));
    r.can_create = false;
    r.can_update = false;
    r.can_delete = false;
    r.searchable = false;
    r.history = false;
    return r;
}

namespace {

// Sets the flag on finished fields, whatever helpers built them, so a field added to one of the
// lists below is covered without its own read_only call.
std::vector<Field> all_read_only(std::vector<Field> fields) {
    for (auto& f : fields) f.readonly = true;
    return fields;
}

}  // namespace

// Does not use system_written because jobs differ in two ways: they can be deleted, with
// job_before_delete guarding unfinished ones, and they stay searchable by kind and title.
Resource jobs_resource() {
    Resource r = resource_group(new_resource("jobs", "job", "Jobs"), "system");
    r = resource_help(std::move(r), "Background work: ingestion, training, inference, reports and more.");
    r = resource_title_field(std::move(r), "title");
    // Jobs are started through a command such as jobs.enqueue, which queues them with enqueue_job,
    // rather than by creating a record.
    r.can_create = false;
    r.can_update = false;
    r.history = false;
    // Only the declared defaults describe a fresh job: status "queued", progress 0.0, attempts 0
    // and priority 0. The status names are also compared as text in job_before_delete, so renaming
    // "queued", "running" or "cancelling" here without changing it there would let unfinished jobs
    // be deleted.
    r = resource_fields(std::move(r), all_read_only({
        searched(listed(text_field("kind"))),
        searched(listed(text_field("title"))),
        with_default(listed(enum_field("status", {"queued", "running", "succeeded", "failed", "cancelling", "cancelled"})),
                     "queued"),
        with_default(listed(float_field("progress")), 0.0),
        text_field("message"),
        json_field("payload"),
        field_help(text_field("token"),
                   "The access token the job was started with, if any. The job never does more than that token could"),
        json_field("result"),
        text_field("error"),
        json_field("logs"),
        with_default(int_field("attempts"), 0),
        with_default(int_field("priority"), 0),
        time_field("run_after"),
        time_field("started_at"),
        time_field("finished_at"),
        field_help(json_field("summary"),
                   "Set when the job is queued: its group, the model, picture or file it works on, and who started it"),
        field_help(ref_field("rerun_of", "jobs"), "The job this one repeats"),
    }));
    r = resource_actions(std::move(r), {jobs_rerun_action(), new_action("cancel", "Cancel", cancel_job_action),
                                        new_action("retry", "Run again", retry_job_action)});
    // Generic creation is off, so this hook is there for jobs created by kernel code; it fills in
    // the summary and never refuses a job.
    r = on_before_create(std::move(r), job_before_create);
    return on_before_delete(std::move(r), job_before_delete);
}

// Keeps no history of its own, since system_written turns that off; otherwise each entry would
// call for another one.
Resource history_resource() {
    Resource r = system_written("history", "entry", "History", "system");
    r = resource_help(std::move(r), "Who changed what, and when.");
    r = resource_sort(std::move(r), "at", true);
    r = resource_title_field(std::move(r), "resource");
    return resource_fields(std::move(r), all_read_only({
        listed(text_field("action")),
        searched(listed(text_field("resource"))),
        listed(text_field("ref")),
        searched(listed(text_field("actor"))),
        tags_field("changed"),
        listed(time_field("at")),
    }));
}

Resource notifications_resource() {
    Resource r = system_written("notifications", "notification", "Notifications", "system");
    r = resource_title_field(std::move(r), "title");
    // `read` defaults to false, so a new notification counts as unread until mark_read_action or
    // mark_all_read_command sets it to true.
    r = resource_fields(std::move(r), all_read_only({
        ref_field("user", "users"),
        with_default(listed(enum_field("level", {"info", "success", "warning", "error"})), "info"),
        listed(text_field("title")),
        long_field("body"),
        text_field("link"),
        with_default(listed(bool_field("read")), false),
    }));
    // Names the `user` reference above as the owner. mark_all_read_command looks notifications up
    // by that same field name, so a rename has to reach both places.
    r = owner_field(std::move(r), "user");
    // Read permission is enough to mark a notification, as the action changes nothing but the
    // `read` flag.
    return resource_actions(std::move(r),
                            {action_permission(new_action("mark_read", "Mark as read", mark_read_action), "notifications:read")});
}

Resource credit_ledger_resource() {
    Resource r = system_written("credit_ledger", "entry", "Credit ledger", "system");
    r = resource_help(std::move(r), "Every credit grant and charge. The balance is the sum.");
    r = resource_title_field(std::move(r), "reason");
    // Each entry stores both the change and the balance it led to. A grant of 100 followed by a
    // charge of 30 has deltas 100 and -30 and balances 100 and 70, so the last balance equals the
    // sum of the deltas.
    return resource_fields(std::move(r), all_read_only({
        listed(float_field("delta")),
        listed(float_field("balance_after")),
        listed(enum_field("kind", {"grant", "debit", "refund", "adjust"})),
        listed(text_field("reason")),
        text_field("ref"),
    }));
}

Resource outbox_resource() {
    Resource r = system_written("outbox", "message", "Outbox", "system");
    r = resource_help(std::move(r), "Every email the app wanted to send. Read password-reset and invitation links here if "
                                    "no mail system is connected.");
    r = resource_sort(std::move(r), "at", true);
    r = resource_title_field(std::move(r), "subject");
    // The body is kept in full, including any password-reset or invitation link, and `admin_only`
    // marks the messages that hold one. Code that writes to the outbox has to set that flag for
    // them, because the field has no default here.
    return resource_fields(std::move(r), all_read_only({
        searched(listed(email_field("to"))),
        searched(listed(text_field("subject"))),
        long_field("body"),
        listed(enum_field("status", {"recorded", "queued", "sent", "failed"})),
        text_field("error"),
        listed(time_field("at")),
        field_help(bool_field("admin_only"),
                   "Holds a password-reset or invitation link, so only system administrators can read it."),
    }));
}

}  // namespace vuo
