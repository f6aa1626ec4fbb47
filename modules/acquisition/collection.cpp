/*
 * Keeps standing imagery requests going by sending a new tasking request whenever a task's
 * next_run has passed. A pass loads active tasks, switches to the owner's context for each due
 * one, checks that its creator may still act, then creates and submits the request and writes the
 * outcome back. The task document carries the state from pass to pass: failures, next_run and
 * status decide what happens next. Task updates are written as the system, while the submission
 * runs in the owner's context. A problem with one task is printed and the pass moves on to the
 * next.
 */
#include "modules/acquisition/collection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "kernel/clock.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/json_members.h"
#include "kernel/text.h"
#include "modules/acquisition/mod.h"
#include "modules/acquisition/tasking.h"

namespace vuo {

namespace {

const char* const kTasks = "collection_tasks";
constexpr std::uint64_t kTasksPerPass = 200;
constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kRetrySeconds = 21600;
constexpr std::int64_t kPauseAfter = 3;
// Serves both as the problem stored on the task and as the error printed for the pass.
const char* const kCreatorGone =
    "The person who set up this collection task can no longer use it. Set up a new collection task.";

// A missing member becomes none, which check_collection_numbers takes as nothing to check.
std::optional<Json> member_of(const Json& data, const char* key) {
    const Json* v = json_member(data, key);
    if (!v) return std::nullopt;
    return *v;
}

TimePoint later(TimePoint at, std::int64_t seconds) { return at + std::chrono::seconds(seconds); }

// Steps b to e of a failed round: the count, the pause after three, the retry in six hours.
Result<Document> record_failed_round(const Context& ctx, const Document& task, const std::string& problem,
                                     TimePoint now) {
    // A stored count of 2 becomes 3 and pauses the task; a missing count starts at 1 and leaves it
    // active.
    const std::int64_t failures = json_whole_member(task.data, "failures").value_or(0) + 1;
    const bool pause = failures >= kPauseAfter;
    std::string message =
        pause ? "Paused after " + std::to_string(failures) + " failed rounds. Last problem: " + problem : problem;
    // The cut to 500 code points comes after the pause text is put in front, so a long problem
    // loses its end and not the news of the pause. The retry time is written for a paused task
    // too, but resuming replaces it.
    Json change{{"failures", failures},
                {"message", first_code_points(message, 500)},
                {"next_run", time_text(later(now, kRetrySeconds))},
                {"status", pause ? "paused" : "active"}};
    return update_doc(as_system(ctx), kTasks, task.id, std::move(change));
}

// Whether the task's creator may still act: a task without one acts for its organisation alone.
Result<bool> creator_may_act(const Context& ctx, const Document& task) {
    if (!task.created_by) return true;
    auto user = load_doc(*ctx.engine, "users", *task.created_by);
    // A failed lookup is passed on as an error instead of a "no", so a storage problem does not
    // count as a failed round against the task.
    if (!user) return user.error();
    // A user that no longer exists gives false, just like one whose status is not active.
    return *user && doc_str(**user, "status") == std::optional<std::string>("active");
}

// A JSON whole number (either sign, any size) within low..high.
bool whole_within(const Json& value, std::int64_t low, std::int64_t high) {
    // Unsigned values are compared as unsigned, since one above the signed maximum would turn
    // negative when read as signed. A negative low is raised to 0 first for the same reason. The
    // value must already be known to be a whole number, and high must not be negative.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
                                           value.get<std::uint64_t>() >= static_cast<std::uint64_t>(std::max<std::int64_t>(low, 0));
    const std::int64_t n = value.get<std::int64_t>();
    return n >= low && n <= high;
}

void print_round_error(const std::string& id, const Error& error) {
    std::fprintf(stderr, "acquire.collect: %s: %s\n", id.c_str(), error.message.c_str());
}

}  // namespace

// Only whole numbers are judged here; missing values and values of other types pass.
Result<void> check_collection_numbers(const std::optional<Json>& every_days, const std::optional<Json>& max_cloud) {
    if (every_days && every_days->is_number_integer() && !whole_within(*every_days, 1, 90))
        return invalid("A new round every this many days must be between 1 and 90.");
    if (max_cloud && max_cloud->is_number_integer() && !whole_within(*max_cloud, 0, 100))
        return invalid("The most cloud you accept must be between 0 and 100 percent.");
    return {};
}

std::int64_t collection_period_seconds(const Json& task_data) {
    const Json* days = json_member(task_data, "every_days");
    if (!days || !days->is_number_integer()) return 7 * kDaySeconds;
    std::int64_t n = 90;
    // Capping before the cast keeps a huge unsigned number from turning negative: it ends as 90
    // days. A stored -5 ends as 1 day, or 86400 seconds, so a round can never be due again at
    // once.
    if (days->is_number_unsigned()) {
        n = static_cast<std::int64_t>(std::min<std::uint64_t>(days->get<std::uint64_t>(), 90));
    } else {
        n = days->get<std::int64_t>();
    }
    return std::clamp<std::int64_t>(n, 1, 90) * kDaySeconds;
}

// The window runs from now for one full period, and the next round is planned for the moment it
// ends, so successive windows join up. The first ten characters of the start time go into the
// name, which tells the requests of one task apart.
Json collection_round_request(const Json& task_data, TimePoint now, std::int64_t period_seconds) {
    const std::string start = time_text(now);
    const Json* geometry = json_member(task_data, "geometry");
    auto provider = text_or_none(task_data, "provider");
    return Json{{"name", text_or_none(task_data, "name").value_or("Collection") + " \xC2\xB7 " + start.substr(0, 10)},
                {"provider", provider ? Json(*provider) : Json(nullptr)},
                {"geometry", geometry ? *geometry : Json(nullptr)},
                {"product", text_or_none(task_data, "product").value_or("optical")},
                {"window_start", start},
                {"window_end", time_text(later(now, period_seconds))},
                {"priority", text_or_none(task_data, "priority").value_or("standard")},
                {"max_cloud", json_whole_member(task_data, "max_cloud").value_or(20)}};
}

// Numbers are checked before the target is resolved, so bad ones are refused without that work.
// Setting next_run to the present makes the first pass after creation pick the task up instead of
// waiting a whole period.
Result<void> prepare_collection_task(const Context& ctx, NewDoc& doc) {
    if (auto numbers = check_collection_numbers(member_of(doc.data, "every_days"), member_of(doc.data, "max_cloud"));
        !numbers)
        return numbers;
    if (auto target = resolve_tasking_target(ctx, doc.data); !target) return target;
    doc.data["next_run"] = now_text();
    return {};
}

// Only numbers named in the change are checked, so an edit to other fields is not held up by these
// limits.
Result<void> check_collection_change(const Context&, const Document&, Json& change) {
    return check_collection_numbers(member_of(change, "every_days"), member_of(change, "max_cloud"));
}

Result<Json> set_collection_status(const Context& ctx, const Document& task, const std::string& status) {
    Json change{{"message", status == "paused" ? "Paused." : "Resumed."}, {"status", status}};
    // Resuming clears the count, because a task paused at 3 would otherwise pause again on its
    // first new failure. It also makes the task due at once.
    if (status == "active") {
        change["failures"] = 0;
        change["next_run"] = now_text();
    }
    auto updated = update_doc(as_system(ctx), kTasks, task.id, std::move(change));
    if (!updated) return updated.error();
    return doc_json(ctx, kTasks, *updated);
}

// The time is read once, so the request window, last_run and next_run all agree however long
// sending takes. A request that cannot be created returns early with the task unchanged, so it
// stays due.
Result<Document> run_collection_round(const Context& ctx, const Document& task) {
    const TimePoint now = wall_now();
    const std::int64_t period = collection_period_seconds(task.data);
    auto request = create_doc(as_system(ctx), "taskings", collection_round_request(task.data, now, period));
    if (!request) return request.error();

    auto sent = submit_tasking(ctx, *request);
    if (!sent) {
        // The request that was not sent is removed so failed rounds do not pile up as taskings. If
        // the removal fails it is only printed, because the failed round must still be recorded.
        if (auto removed = delete_doc(as_system(ctx), "taskings", request->id); !removed)
            std::fprintf(stderr, "collection task %s: could not remove the unsent request: %s\n", task.id.c_str(),
                         removed.error().message.c_str());
        auto recorded = record_failed_round(ctx, task, sent.error().message, now);
        // A failure to record the round takes the place of the sending error in the answer.
        if (!recorded) return recorded.error();
        return sent.error();
    }

    const std::int64_t runs = json_whole_member(task.data, "runs").value_or(0) + 1;
    std::string text = "request sent";
    // Full stops at the end are stripped because one is added below: with 3 earlier runs,
    // "Accepted." becomes "Round 4 sent: Accepted."
    if (const std::string* message = json_text_member(sent->data, "message")) {
        text = *message;
        while (!text.empty() && text.back() == '.') text.pop_back();
    }
    // Zeroing failures here is what makes the pause depend on failures in a row rather than on a
    // total.
    Json change{{"failures", 0},
                {"last_run", time_text(now)},
                {"last_tasking", request->id},
                {"message", "Round " + std::to_string(runs) + " sent: " + text + "."},
                {"next_run", time_text(later(now, period))},
                {"runs", runs}};
    return update_doc(as_system(ctx), kTasks, task.id, std::move(change));
}

// Only a failure to list the tasks is returned as an error; trouble with single tasks still ends
// in success.
Result<void> run_due_collections(const Context& ctx) {
    const TimePoint now = wall_now();
    auto tasks = find_docs_by_field(*ctx.engine, kTasks, "status", Json("active"), kTasksPerPass);
    if (!tasks) return tasks.error();
    for (const Document& task : *tasks) {
        // A task without a next_run text is treated as due.
        if (const std::string* next = json_text_member(task.data, "next_run")) {
            // A hand-edited time that cannot be read holds back only its own task.
            auto at = parse_time(*next);
            if (!at) {
                print_round_error(task.id, at.error());
                continue;
            }
            if (*at > now) continue;
        }
        auto owner = record_owner_context(ctx, task);
        if (!owner) {
            print_round_error(task.id, owner.error());
            continue;
        }
        auto may_act = creator_may_act(*owner, task);
        if (!may_act) {
            print_round_error(task.id, may_act.error());
            continue;
        }
        // This counts as a failed round, so the task is tried again every six hours and pauses at
        // the third, unless the creator becomes active before then. Nothing is created or sent
        // meanwhile.
        if (!*may_act) {
            // The job queue refuses such owners too: no charge in their name, and the task pauses in time.
            auto recorded = record_failed_round(*owner, task, kCreatorGone, now);
            print_round_error(task.id, recorded ? invalid(kCreatorGone) : recorded.error());
            continue;
        }
        if (auto round = run_collection_round(*owner, task); !round) print_round_error(task.id, round.error());
    }
    return {};
}

}  // namespace vuo
