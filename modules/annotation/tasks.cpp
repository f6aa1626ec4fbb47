/*
 * Carries manual tasks from the queue to their end. Each action asks a refusal function about the
 * task as it was read, then writes through save_guarded, which asks again about the task as
 * stored, so a change in between is noticed. Claim leads from open to in_progress, submit to
 * submitted, approve to done, and release and reject back to open; with auto_accept, submit goes
 * straight to done. The task's kind picks the form its result must have, and finishing a task also
 * sends an event and tells whoever asked for it.
 */
#include "modules/annotation/tasks.h"
#include "kernel/json_members.h"

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/text.h"
#include "modules/annotation/projects.h"
#include "modules/notify/notify_user.h"

namespace vuo {

namespace {

// Counted in code points, not bytes. The corrected class and the class of a result are held to it
// too, as they go through optional_note.
constexpr std::size_t kMaxNoteLength = 4000;
// check_task_result looks up each listed label by itself, so this also bounds the look-ups one
// submitted result can cause.
constexpr std::size_t kMaxResultLabels = 10000;

// The refusal an action gives for a task in a given state, or nothing when it may go ahead.
using Refusal = std::function<Result<void>(const Document&)>;

// A missing key, a null and a value that is not text all give none, so callers need no separate
// null test. The text is a copy and may outlive the document.
std::optional<std::string> text_of(const Json& data, const char* key) {
    const Json* value = json_member(data, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The fallbacks here and in kind_of repeat the defaults declared in register_manual_tasks and have
// to change with them.
std::string status_of(const Document& task) { return text_of(task.data, "status").value_or("open"); }
std::string kind_of(const Document& task) { return text_of(task.data, "kind").value_or("quick"); }
std::optional<std::string> assignee_of(const Document& task) { return text_of(task.data, "assignee"); }

// Both sides must be present. Comparing the two optionals directly would call a task without an
// assignee held by an actor without a user id.
bool held_by(const Document& task, const std::optional<std::string>& user) {
    auto assignee = assignee_of(task);
    return assignee && user && *assignee == *user;
}

// An open task can already have an assignee, since reject_task leaves it in place; only that
// person may then claim it. The assignee is tested before the status, so others hear that the task
// is taken, whatever its status.
Result<void> claim_refusal(const Context& ctx, const Document& task) {
    const auto& user = ctx.actor.user_id;
    if (!user) return unauthorized("sign in first");
    if (auto assignee = assignee_of(task); assignee && *assignee != *user)
        return conflict("Someone else already has this task.");
    const std::string status = status_of(task);
    if (status == "open" || status == "in_progress") return {};
    return conflict("This task is " + status + " and cannot be claimed.");
}

// An open task with an assignee can be released as well, which frees a rejected task for others. A
// submitted one cannot: it waits for approval, rejection or cancelling.
Result<void> release_refusal(const Context& ctx, const Document& task) {
    if (!assignee_of(task)) return conflict("Nobody has taken this task.");
    const std::string status = status_of(task);
    if (status != "open" && status != "in_progress")
        return conflict("This task is " + status + " and cannot be released.");
    if (!held_by(task, ctx.actor.user_id) && !is_owner(ctx.actor))
        return forbidden("Only the person doing this task, or an owner, can release it.");
    return {};
}

// Unlike release, this makes no exception for an owner: only the assignee may hand in a result. A
// rejected task is open again, so its assignee has to claim it once more before submitting.
Result<void> submit_refusal(const Context& ctx, const Document& task) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    if (!held_by(task, ctx.actor.user_id)) return forbidden("Only the person doing this task can hand in its result.");
    const std::string status = status_of(task);
    if (status != "in_progress") return conflict("This task is " + status + ". Claim it before handing in a result.");
    return {};
}

// Depends on the task alone, so it can be passed as a Refusal without a lambda; cancel_refusal
// works the same way.
Result<void> review_refusal(const Document& task) {
    const std::string status = status_of(task);
    if (status != "submitted")
        return conflict("This task is " + status + ". Only a submitted task can be approved or rejected.");
    return {};
}

// Done, rejected and cancelled tasks are refused, so cancelling a second time gives a conflict.
Result<void> cancel_refusal(const Document& task) {
    const std::string status = status_of(task);
    if (status == "open" || status == "in_progress" || status == "submitted") return {};
    return conflict("This task is " + status + " and cannot be cancelled.");
}

// claim_task recognises this conflict by its message, so save_guarded and claim_task must both
// take it from here.
const Error& changed_meanwhile() {
    static const Error e = conflict("This task changed meanwhile. Try again.");
    return e;
}

// The write is made as the system, in the task's own organisation when it has one, with the
// caller's user id passed along.
Context writing_context(const Context& ctx, const Document& task) {
    if (task.org) return system_for(ctx, task.org, ctx.actor.user_id);
    return as_system(ctx);
}

// The write wins only while the stored task has the status the action read and the action would still
// allow it; otherwise the action's own refusal for the task as it now stands.
Result<Document> save_guarded(const Context& ctx, const Document& task, const Json& change, const Refusal& refusal) {
    const std::string read_status = status_of(task);
    WriteGuard guard = [&](const Document& current) -> Result<void> {
        // The action's own refusal comes first because it says more: if the task was cancelled
        // meanwhile, a claim hears that it is cancelled and cannot be claimed. An empty refusal,
        // as save_task_change and finish_task pass, leaves only the status comparison.
        if (refusal)
            if (auto r = refusal(current); !r) return r.error();
        // Catches a change that the action would itself allow. A claim that read "open" and now
        // meets "in_progress" for the same person passes claim_refusal and is stopped here.
        if (status_of(current) != read_status) return changed_meanwhile();
        return {};
    };
    return update_doc_if(writing_context(ctx, task), "manual_tasks", task.id, change, guard);
}

// `change` is a copy, so the status and the time can be added to it; they replace any the caller
// put in.
Result<Document> finish_guarded(const Context& ctx, const Document& task, Json change, const Refusal& refusal) {
    change["status"] = "done";
    change["completed_at"] = now_text();
    auto saved = save_guarded(ctx, task, change, refusal);
    // The event and the notice come after this test, so a write that lost to another change
    // announces nothing.
    if (!saved) return saved.error();
    const auto project = text_of(saved->data, "project");
    emit_event(ctx, "annotation.task_done",
               Json{{"task", saved->id}, {"project", project ? Json(*project) : Json(nullptr)}});
    // Read from the saved document, so the notice goes by what is now stored. A task without a
    // requester is finished without one.
    if (auto requester = text_of(saved->data, "requested_by")) {
        const std::string title = text_of(saved->data, "title").value_or("A task");
        notify_user(ctx, *requester, "info", "A task is done", "\"" + title + "\" has been completed.",
                    "#/manual_tasks/" + saved->id);
    }
    return saved;
}

// Turns the outcome of a write into an action's reply. The document is rendered in the caller's
// context, not in the system context it was written in.
Result<Json> answer(const Context& ctx, const Result<Document>& saved) {
    if (!saved) return saved.error();
    return doc_json(ctx, "manual_tasks", *saved);
}

// Looked up as the caller, so a task can only be linked to a project that the caller can get. Data
// without a project passes, which covers an update that leaves the link alone.
Result<void> check_project_readable(const Context& ctx, const Json& data) {
    if (auto project = text_of(data, "project"))
        if (auto found = get_doc(ctx, "annotation_projects", *project); !found) return found.error();
    return {};
}

// Null, or a text of at most 4,000 characters.
bool optional_note(const Json& result, const char* key) {
    const Json* value = json_member(result, key);
    if (!value || value->is_null()) return true;
    return value->is_string() && code_point_length(value->get_ref<const std::string&>()) <= kMaxNoteLength;
}

// A missing value is false, which makes the answer or verdict compulsory. The comparison is exact,
// so "Yes" does not pass for "yes".
bool one_of(const Json* value, std::initializer_list<const char*> texts) {
    if (!value || !value->is_string()) return false;
    for (const char* t : texts)
        if (value->get_ref<const std::string&>() == t) return true;
    return false;
}

// Tests the form only: an empty list passes, and whether the labels exist is left to
// check_task_result.
bool label_list(const Json* value) {
    if (!value || !value->is_array() || value->size() > kMaxResultLabels) return false;
    for (const Json& id : *value)
        if (!id.is_string()) return false;
    return true;
}

// What a result must be for one kind of task: the members it may have, the pattern quoted in the
// refusal, and the test of the values. Unknown members are refused through `keys` before `rules`
// runs, so a new member has to be added to all three.
struct ResultForm {
    std::set<std::string> keys;
    const char* text;
    std::function<bool(const Json&)> rules;
};

// The forms are built once and live as long as the program, so the reference stays valid. A kind
// that is not matched gets the quick form.
const ResultForm& form_for(const std::string& kind) {
    static const ResultForm quick{
        {"answer", "note"}, R"({"answer": "yes" or "no" or "unsure", "note": "optional"})", [](const Json& r) {
            return one_of(json_member(r, "answer"), {"yes", "no", "unsure"}) && optional_note(r, "note");
        }};
    static const ResultForm review{
        {"verdict", "corrected_class", "note"},
        R"({"verdict": "correct" or "incorrect" or "unsure", "corrected_class": "optional", "note": "optional"})",
        [](const Json& r) {
            return one_of(json_member(r, "verdict"), {"correct", "incorrect", "unsure"}) &&
                   optional_note(r, "corrected_class") && optional_note(r, "note");
        }};
    // The list is compulsory here: {"annotations": []} passes, {} does not.
    static const ResultForm label{{"annotations"}, R"({"annotations": [list of annotation ids from the task's project]})",
                                  [](const Json& r) { return label_list(json_member(r, "annotations")); }};
    static const ResultForm change{
        {"changed", "class", "note", "annotations"},
        R"({"changed": true or false, "class": "optional", "note": "optional", "annotations": [optional list of annotation ids]})",
        [](const Json& r) {
            const Json* changed = json_member(r, "changed");
            const Json* labels = json_member(r, "annotations");
            // Here the list may be missing or null, but one that is given must be well formed.
            // `changed` has to be a real boolean, so the text "true" is refused.
            return changed && changed->is_boolean() && optional_note(r, "class") && optional_note(r, "note") &&
                   (!labels || labels->is_null() || label_list(labels));
        }};
    if (kind == "review") return review;
    if (kind == "label") return label;
    if (kind == "change_detection") return change;
    return quick;
}

}  // namespace

Result<void> manual_task_before_create(const Context& ctx, NewDoc& task) {
    if (auto r = check_project_readable(ctx, task.data); !r) return r;
    // Replaces any requester that was sent, so a signed-in person is recorded as the one who
    // asked. finish_guarded later sends its notice to this user.
    if (ctx.actor.user_id) task.data["requested_by"] = *ctx.actor.user_id;
    return {};
}

Result<void> manual_task_before_update(const Context& ctx, const Document&, Json& change) {
    return check_project_readable(ctx, change);
}

// Goes from cheap to costly: the form of the result first, then one look-up for each listed label.
// The first label that fails ends the check and is named in the message.
Result<void> check_task_result(const Context& ctx, const Document& task, const Json& result) {
    const std::string kind = kind_of(task);
    const ResultForm& form = form_for(kind);
    const Error wrong = invalid("This is a " + kind + " task, so the result must look like " + form.text + ".");
    if (!result.is_object()) return wrong;
    for (const auto& item : result.items())
        if (!form.keys.count(item.key())) return wrong;
    if (!form.rules(result)) return wrong;
    const Json* labels = json_member(result, "annotations");
    // Kinds without a label list end here, and so does a change_detection result whose list is
    // missing or null.
    if (!labels || !labels->is_array()) return {};
    const auto project = text_of(task.data, "project");
    // Tested before the labels are gone through, so even an empty list is refused for a task
    // without a project.
    if (!project) return invalid("This task is not linked to a labeling project, so it cannot list annotations.");
    // The labels are read in a context made from the task, not in the caller's own.
    const Context reading = context_for_owner(ctx, task);
    for (const Json& id : *labels) {
        if (!id.is_string()) continue;
        const std::string& label_id = id.get_ref<const std::string&>();
        auto label = get_doc(reading, "annotations", label_id);
        if (!label) {
            // A label that does not exist falls through to the same message as one from another
            // project. Other errors are handed on, so a failed read is not reported as a missing
            // label.
            if (label.error().kind != ErrorKind::not_found) return label.error();
        } else if (text_of(label->data, "project") == project) {
            continue;
        }
        return invalid("The annotation " + label_id + " was not found in this task's project.");
    }
    return {};
}

// Only the status is guarded: the write fails if it no longer matches the one in `task`. Further
// conditions are for the caller to test beforehand, and finish_task works the same way.
Result<Document> save_task_change(const Context& ctx, const Document& task, const Json& change) {
    return save_guarded(ctx, task, change, {});
}

Result<Document> finish_task(const Context& ctx, const Document& task, const Json& change) {
    return finish_guarded(ctx, task, change, {});
}

// Claiming a task one already has in progress succeeds without a write, so a repeated claim does
// no harm.
Result<Document> claim_task(const Context& ctx, const Document& task) {
    if (auto r = claim_refusal(ctx, task); !r) return r.error();
    // claim_refusal has just turned away an actor without a user id, so the optional holds a value
    // here.
    const std::string& user = *ctx.actor.user_id;
    if (status_of(task) == "in_progress") return task;  // already the caller's
    auto saved = save_guarded(ctx, task, Json{{"status", "in_progress"}, {"assignee", user}},
                              [&](const Document& current) { return claim_refusal(ctx, current); });
    // Any other refusal is final, such as the one for a task someone else took first. Say one
    // person claims twice and both calls read "open": the first write sets "in_progress", and the
    // second gets the changed-meanwhile conflict and goes on to the reload below.
    if (saved || saved.error().message != changed_meanwhile().message) return saved;
    // The same person's other claim came first: the task is theirs as it stands.
    auto current = load_doc(*ctx.engine, "manual_tasks", task.id);
    // If the reload fails, finds no task or finds it in another state, the first conflict is
    // returned instead.
    if (current && *current && status_of(**current) == "in_progress" && held_by(**current, ctx.actor.user_id))
        return **current;
    return saved;
}

Result<Json> release_task(const Context& ctx, const Document& task, const Json&) {
    if (auto r = release_refusal(ctx, task); !r) return r.error();
    // The status and the assignee change in one write, so the task does not show up as open with
    // its former holder still on it.
    return answer(ctx, save_guarded(ctx, task, Json{{"status", "open"}, {"assignee", nullptr}},
                                    [&](const Document& current) { return release_refusal(ctx, current); }));
}

Result<Json> submit_task(const Context& ctx, const Document& task, const Json& args) {
    if (auto r = submit_refusal(ctx, task); !r) return r.error();
    const Json* given = json_member(args, "result");
    // A missing result becomes null, which check_task_result refuses as not being an object, so
    // the person is told the expected form.
    const Json result = given ? *given : Json(nullptr);
    if (auto r = check_task_result(ctx, task, result); !r) return r.error();
    Refusal refusal = [&](const Document& current) { return submit_refusal(ctx, current); };
    // Compared as JSON values, so a null or a text in auto_accept counts as off and does not
    // throw. When it is on, the task skips "submitted", and the event and notice go out at once.
    if (task.data.value("auto_accept", Json(false)) == Json(true))
        return answer(ctx, finish_guarded(ctx, task, Json{{"result", result}}, refusal));
    return answer(ctx, save_guarded(ctx, task, Json{{"status", "submitted"}, {"result", result}}, refusal));
}

Result<Json> approve_task(const Context& ctx, const Document& task, const Json&) {
    if (auto r = review_refusal(task); !r) return r.error();
    // The result was stored when it was submitted, so the change starts out empty and
    // finish_guarded adds the status and the time.
    return answer(ctx, finish_guarded(ctx, task, Json::object(), review_refusal));
}

Result<Json> reject_task(const Context& ctx, const Document& task, const Json& args) {
    if (auto r = review_refusal(task); !r) return r.error();
    const auto note = text_of(args, "note");
    // The task goes back to "open", not to "rejected", and its assignee stays, so claim_refusal
    // keeps it for the same person. Without a note, null is written, so a remark from an earlier
    // rejection does not linger.
    return answer(ctx, save_guarded(ctx, task,
                                    Json{{"status", "open"}, {"review_note", note ? Json(*note) : Json(nullptr)}},
                                    review_refusal));
}

Result<Json> cancel_task(const Context& ctx, const Document& task, const Json&) {
    if (auto r = cancel_refusal(task); !r) return r.error();
    // Only the status changes. The assignee and any submitted result stay on the task, and
    // completed_at is not set.
    return answer(ctx, save_guarded(ctx, task, Json{{"status", "cancelled"}}, cancel_refusal));
}

Resource register_manual_tasks() {
    Resource r = new_resource("manual_tasks", "manual task", "Manual tasks");
    r = resource_group(std::move(r), "labeling");
    r = resource_help(std::move(r),
                      "A job for a person, such as checking a detection or labeling a scene. People claim tasks from "
                      "the queue and hand in a result.");
    r = resource_title_field(std::move(r), "title");
    // The fields the actions fill in are read only, apart from assignee, so an open task may
    // already name someone; claim_refusal and release_refusal allow for that.
    r = resource_fields(
        std::move(r),
        {
            searched(listed(required(text_field("title")))),
            field_help(listed(with_default(enum_field("kind", {"quick", "review", "label", "change_detection"}), "quick")),
                       "Decides what the result must look like"),
            ref_field("project", "annotation_projects"),
            long_field("instructions"),
            field_help(json_field("payload"), "What to look at, for example the feature and its geometry"),
            listed(ref_field("assignee", "users")),
            field_help(read_only(listed(with_default(
                           enum_field("status", {"open", "in_progress", "submitted", "done", "rejected", "cancelled"}),
                           "open"))),
                       "Changes through claim, submit, approve, reject and cancel"),
            listed(with_default(enum_field("priority", {"low", "normal", "high"}), "normal")),
            listed(time_field("due_at")),
            field_help(with_default(bool_field("auto_accept"), false),
                       "When on, a submitted task is done at once without a check"),
            read_only(json_field("result")),
            read_only(ref_field("requested_by", "users")),
            read_only(time_field("completed_at")),
            read_only(long_field("review_note")),
        });
    // Both hooks check the linked project, but only the one for creating sets requested_by, so a
    // later edit by someone else does not change who is notified.
    r = on_before_create(std::move(r), manual_task_before_create);
    r = on_before_update(std::move(r), manual_task_before_update);
    std::vector<Action> actions = {
        action_help(new_action("claim", "Claim",
                               [](const Context& ctx, const Document& task, const Json&) -> Result<Json> {
                                   // claim_task gives back the document itself, not a reply, so
                                   // this handler turns it into JSON. The other actions do that
                                   // through answer().
                                   auto claimed = claim_task(ctx, task);
                                   if (!claimed) return claimed.error();
                                   return doc_json(ctx, "manual_tasks", *claimed);
                               }),
                    "Take this task. It becomes yours."),
        action_help(new_action("release", "Release", release_task), "Give the task back so someone else can take it."),
        action_arg(action_help(new_action("submit", "Submit result", submit_task),
                               "Hand in your result. Its shape depends on the kind of task."),
                   field_help(required(json_field("result")), R"(For a quick task: {"answer": "yes"})")),
        action_help(new_action("approve", "Approve", approve_task), "Accept a submitted result and finish the task."),
        action_arg(action_help(new_action("reject", "Reject", reject_task),
                               "Send a submitted result back to the same person, with a note."),
                   text_field("note")),
        action_help(new_action("cancel", "Cancel", cancel_task), "Stop the task. It leaves the queue."),
    };
    return resource_actions(std::move(r), std::move(actions));
}

}  // namespace vuo
