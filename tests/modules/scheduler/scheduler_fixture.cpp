/*
 * Starts a test kit with extra commands, job kinds and an event handler, and gives tests direct
 * access to stored documents. start_scheduler_kit empties the event list and passes
 * register_test_targets to the kit; from then on the handler appends each "scheduler.ran" event,
 * and ran_events hands out a copy. The list belongs to the whole process, so it covers the most
 * recently started kit. Tasks are created through the engine with its checks, while
 * set_task_member writes to the database and bypasses them.
 */
#include "tests/modules/scheduler/scheduler_fixture.h"

#include <mutex>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/registry.h"

namespace vuo::testing {

namespace {

// Held for every use of events: the handler's append, the clearing and the copy.
std::mutex events_mutex;
std::vector<RanEvent> events;

void register_test_targets(Registry& reg) {
    // Fails when run, not when its args are checked, so a task can be created for it and fail
    // later.
    add_command(reg, new_command("schedtest.fail", "Fails", [](const Context&, const Json&) -> Result<Json> {
                    return invalid(kTestCommandFailure);
                }));
    // note is the one declared field; args with another name are refused when a task is created.
    add_command(reg, command_args(new_command("schedtest.note", "Takes a note",
                                              [](const Context&, const Json&) -> Result<Json> { return Json{}; }),
                                  {json_field("note")}));
    add_job_kind(reg, new_job_kind("schedtest.ok", "Succeeds", [](JobContext&) -> Result<Json> { return Json::object(); }));
    add_job_kind(reg, new_job_kind("schedtest.fail", "Fails",
                                   [](JobContext&) -> Result<Json> { return invalid(kTestJobFailure); }));
    on_event(reg, "scheduler.ran", [](const Context&, const Event& e) -> Result<void> {
        std::lock_guard<std::mutex> hold(events_mutex);
        events.push_back({e.data.value("task", ""), e.data.value("status", ""), e.org});
        return {};
    });
}

}  // namespace

TestKit start_scheduler_kit() {
    {
        std::lock_guard<std::mutex> hold(events_mutex);
        events.clear();
    }
    return start_test_kit(register_test_targets);
}

std::vector<RanEvent> ran_events() {
    // The copy is made before the lock is released, so the caller can read it while further events
    // arrive.
    std::lock_guard<std::mutex> hold(events_mutex);
    return events;
}

Json command_task(const std::string& name, const Json& extra) {
    Json data = {{"name", name}, {"run", "command"}, {"target", "jobs.counts"}, {"repeat", "daily"}, {"at", "09:30"}};
    // Members of extra replace those of the same name whole. A null is stored as null and does not
    // remove the member.
    for (const auto& item : extra.items()) data[item.key()] = item.value();
    return data;
}

Json job_task(const std::string& name, const std::string& kind) {
    return {{"name", name}, {"run", "job"}, {"target", kind}, {"repeat", "daily"}, {"at", "09:30"}};
}

Document create_task(const Context& ctx, const Json& data) {
    auto task = create_doc(ctx, "scheduled_tasks", data);
    EXPECT_TRUE(task.ok()) << (task ? "" : task.error().message);
    // After a failure the caller gets an empty document with a failed check, and the test
    // continues.
    return task ? *task : Document{};
}

Document stored_task(const TestKit& kit, const std::string& id) {
    auto task = load_doc(*kit.engine, "scheduled_tasks", id);
    EXPECT_TRUE(task.ok() && *task) << id;
    // Two layers are unwrapped: the load may fail, or it may succeed and find nothing.
    return task && *task ? **task : Document{};
}

void set_task_member(const TestKit& kit, const std::string& id, const std::string& name, const Json& value) {
    // json() keeps the value's type: false is stored as a JSON boolean, where the bare parameter
    // would become the text "false". updated_at is left alone.
    auto r = db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, ?1, json(?2)) WHERE id = ?3",
                              {"$." + name, value.dump(), id});
    ASSERT_TRUE(r.ok()) << r.error().message;
    // An unknown id changes no row and would otherwise go unnoticed.
    ASSERT_EQ(*r, 1) << id;
}

void make_due(const TestKit& kit, const std::string& id) {
    set_task_member(kit, id, "next_run", time_text_of_millis(wall_millis() - 60000));
}

std::vector<Document> docs_of_kind(const TestKit& kit, const std::string& kind) {
    // Ordered by rowid, so new documents come after older ones, and taken from all organisations.
    auto docs = db_query_docs(*kit.engine->db,
                              std::string("SELECT ") + kDocColumns + " FROM docs WHERE kind = ?1 ORDER BY rowid", {kind});
    EXPECT_TRUE(docs.ok());
    return docs ? *docs : std::vector<Document>{};
}

std::vector<Document> paused_notices(const TestKit& kit, const std::string& user_id) {
    std::vector<Document> found;
    // rfind with position 0 tests for a prefix, because the title goes on with the task's name. A
    // notice without a title does not match.
    for (auto& n : docs_of_kind(kit, "notifications"))
        if (doc_str(n, "user") == user_id && doc_str(n, "title").value_or("").rfind("Scheduled task paused", 0) == 0)
            found.push_back(n);
    return found;
}

}  // namespace vuo::testing
