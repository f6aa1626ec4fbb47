// The assistant's tools on a real kit engine: which calls wait for approval, what each tool does with the
// person's rights, and the bounded texts the model reads back.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/threads.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/assistant/steps.h"
#include "modules/assistant/tools.h"

namespace vuo {
namespace assistant_tools_test {

// Known to the kit through register_test_kind, so tests can enqueue a job without depending on
// what a real kind does.
constexpr const char* kTestKind = "assistant_test.make";
// Compared word for word with the note that a held call hands back to the model.
constexpr const char* kHeldNote =
    "Nothing was changed yet: this step waits for the person's approval. Say in one or two sentences what it will "
    "do and why, then stop. Once they approve, you will be asked to carry on.";
// Starts with a space because it is joined straight onto the message of the first failure.
constexpr const char* kRepeated =
    " You already made this exact call and it failed. Do not repeat it: change the arguments, use another tool, or "
    "stop and explain.";

// The job itself does nothing and returns an empty object. Engines take this function as a
// callback when they open, and the second engine opened in JobPayloadsAndWaits needs the same
// kind, so it is passed there as well.
void register_test_kind(Registry& reg) {
    JobKind kind = new_job_kind(kTestKind, "Make a test source", [](JobContext&) -> Result<Json> { return Json::object(); });
    kind.args = {text_field("source"), json_field("params")};
    add_job_kind(reg, job_kind_permission(std::move(kind), "jobs:write"));
}

// The order of the members matters: they are initialised as declared, and admin is built from kit.
struct Kit {
    TestKit kit = start_test_kit(register_test_kind);
    Context admin = kit_admin_context(kit);
};

// A state is meant to live across several calls: the records in steps and the ids in created_ids
// pile up in it and change how later calls are treated.
ToolRunState writing_state(WriteMode mode) {
    ToolRunState s;
    s.allow_writes = true;
    s.write_mode = mode;
    return s;
}

// A record that was not held has no "pending" key, and that reads as false here.
bool held(const Json& record) { return record.value("pending", false); }

TEST(AssistantToolPolicyTest, BigStepsHoldOnlyBigChanges) {
    Kit k;
    ToolRunState state = writing_state(WriteMode::big_steps);
    // All calls in this test share one state, so what the first call makes counts for the later
    // rows. The last record is copied out, because the next call adds to steps.
    auto run = [&](const char* name, Json args) {
        auto outcome = run_tool_call(k.admin, name, std::move(args), state);
        return std::make_pair(std::move(outcome), state.steps.back());
    };

    // Making a workspace is a small change and runs at once. Its id then counts as made in this
    // run, which the update rows below rely on.
    auto [made, made_record] = run("vuo_create", Json{{"resource", "workspaces"}, {"data", {{"name", "Map"}}}});
    ASSERT_TRUE(made) << made.error().message;
    const std::string workspace = (*made)["id"];
    EXPECT_EQ(made_record["ok"], true);
    EXPECT_EQ(made_record["opens"], "/maps/" + workspace);
    EXPECT_EQ(made_record["ids"], Json::array({workspace}));

    auto [source, source_record] = run("vuo_create", Json{{"resource", "sources"}, {"data", {{"name", "S"}}}});
    // A held call is still a successful outcome: it carries a note and a status in place of a
    // document, so success alone does not mean that anything was made.
    ASSERT_TRUE(source);
    EXPECT_EQ(*source, Json({{"note", kHeldNote}, {"status", "waiting_for_approval"}}));
    // "ok" is null while a step waits, which sets it apart from true for done and false for failed
    // or refused.
    EXPECT_EQ(source_record, Json({{"arguments", {{"data", {{"name", "S"}}}, {"resource", "sources"}}},
                                   {"name", "vuo_create"},
                                   {"ok", nullptr},
                                   {"pending", true},
                                   {"preview", "Waiting for you to approve this change."}}));

    struct Row {
        const char* tool;
        Json args;
        bool held;
    };
    // The same update is small on the workspace made above and big on an id from elsewhere, yet
    // deleting is held even for the own workspace. Jobs are judged by their kind, also when they
    // are started through jobs.enqueue, and leaving the kind out there is held. An unknown kind is
    // not held: it fails at once, so nobody is asked to approve a call that cannot run.
    const Row rows[] = {
        {"vuo_update", {{"resource", "workspaces"}, {"id", workspace}, {"data", {{"name", "Map 2"}}}}, false},
        {"vuo_update", {{"resource", "workspaces"}, {"id", "another"}, {"data", {{"name", "x"}}}}, true},
        {"vuo_delete", {{"resource", "workspaces"}, {"id", workspace}}, true},
        {"vuo_start_job", {{"kind", "geo.process"}, {"payload", Json::object()}}, false},
        {"vuo_start_job", {{"kind", kTestKind}, {"payload", Json::object()}}, true},
        {"vuo_start_job", {{"kind", "no.such_kind"}, {"payload", Json::object()}}, false},
        {"vuo_command", {{"name", "jobs.enqueue"}, {"args", {{"kind", "raster.index"}}}}, false},
        {"vuo_command", {{"name", "jobs.enqueue"}, {"args", {{"kind", "model.train"}}}}, true},
        {"vuo_command", {{"name", "jobs.enqueue"}}, true},
        {"vuo_list", {{"resource", "workspaces"}}, false},
    };
    for (const Row& row : rows) {
        // Only the holding is checked. The outcome is left aside, as calls such as the unknown job
        // kind let through here end in an error.
        auto [outcome, record] = run(row.tool, row.args);
        EXPECT_EQ(held(record), row.held) << row.tool << " " << row.args.dump();
        if (!row.held) EXPECT_FALSE(record.contains("pending"));
    }
    // Leaving out the payload makes this a different call from the row above. Finding the text at
    // position 0 with rfind means that the message starts with it; what follows is left open.
    auto unknown = run_tool_call(k.admin, "vuo_start_job", Json{{"kind", "no.such_kind"}}, state);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message.rfind("There is no job kind \"no.such_kind\".", 0), 0u) << unknown.error().message;
}

TEST(AssistantToolPolicyTest, OtherModesAndMissingRights) {
    Kit k;
    const Json skill{{"name", "s"}, {"description", "d"}, {"steps", "1"}};
    const Json star{{"resource", "workspaces"}, {"id", "w"}, {"action", "star"}};
    // Here even a star, or the proposal of a skill, waits for approval, while reading still goes
    // straight through.
    ToolRunState every = writing_state(WriteMode::every_change);
    run_tool_call(k.admin, "skill_propose", skill, every);
    run_tool_call(k.admin, "vuo_action", star, every);
    run_tool_call(k.admin, "vuo_list", Json{{"resource", "workspaces"}}, every);
    EXPECT_TRUE(held(every.steps[0]));
    EXPECT_TRUE(held(every.steps[1]));
    EXPECT_FALSE(held(every.steps[2]));

    // In this mode a delete is not held either; the call goes straight to the tool.
    ToolRunState none = writing_state(WriteMode::none);
    run_tool_call(k.admin, "vuo_delete", Json{{"resource", "workspaces"}, {"id", "missing"}}, none);
    run_tool_call(k.admin, "skill_propose", skill, none);
    for (const Json& r : none.steps) EXPECT_FALSE(r.contains("pending")) << r.dump();

    // Rights on single areas only: nothing is held, the change itself is refused.
    Context narrow = kit_user_context(k.kit, {"viewer"});
    ToolRunState state = writing_state(WriteMode::big_steps);
    // The same kind of delete is held for the admin in this mode. Rights are looked at first, so a
    // person is not asked to approve a change that would then be refused.
    auto refused = run_tool_call(narrow, "vuo_delete", Json{{"resource", "workspaces"}, {"id", "w"}}, state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "You do not have permission to change data, so the assistant cannot do it for you.");
    EXPECT_EQ(state.steps.back()["ok"], false);
    EXPECT_FALSE(state.steps.back().contains("pending"));
}

TEST(AssistantToolPolicyTest, RepeatedFailuresAndMadeSources) {
    Kit k;
    // With this mode nothing is held, so the failures below come from the tool itself.
    ToolRunState state = writing_state(WriteMode::none);
    auto first = run_tool_call(k.admin, "vuo_get", Json::parse(R"({"resource":"workspaces","id":"missing"})"), state);
    ASSERT_FALSE(first);
    const std::string plain = first.error().message;
    // The same arguments with the keys in another order count as the same call. The second failure
    // changes kind to invalid and keeps the first message with the warning added.
    auto second = run_tool_call(k.admin, "vuo_get", Json::parse(R"({"id":"missing","resource":"workspaces"})"), state);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::invalid);
    EXPECT_EQ(second.error().message, plain + kRepeated);
    // One changed value makes it a new call, so the message comes without the warning.
    auto changed = run_tool_call(k.admin, "vuo_get", Json{{"resource", "workspaces"}, {"id", "missing-2"}}, state);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, plain);

    auto started = run_tool_call(k.admin, "vuo_start_job", Json{{"kind", kTestKind}, {"payload", Json::object()}}, state);
    ASSERT_TRUE(started) << started.error().message;
    const std::string job = (*started)["id"];
    EXPECT_EQ((*started)["status"], "queued");
    EXPECT_EQ(state.steps.back()["ids"], Json::array({job}));
    // The job is finished by hand, with a result that names a source, as no job threads run on
    // this engine.
    ASSERT_TRUE(update_doc(kit_system_context(k.kit), "jobs", job,
                           Json{{"status", "succeeded"}, {"result", {{"source", "s1"}}}}));
    // The finished job alone changes nothing: s1 is still a stranger to this run. Only after
    // vuo_wait_job has read the result is s1 among created_ids, and the same update becomes a
    // small change.
    EXPECT_EQ(classify_tool_call("vuo_update", Json{{"id", "s1"}}, k.kit.engine->registry, state.created_ids),
              CallClass::big_change);
    auto waited = run_tool_call(k.admin, "vuo_wait_job", Json{{"id", job}}, state);
    ASSERT_TRUE(waited) << waited.error().message;
    // The record of the wait names the source that was made, while the record of the start named
    // the job.
    EXPECT_EQ(state.steps.back()["ids"], Json::array({"s1"}));
    EXPECT_FALSE(state.steps.back().contains("went_wrong"));
    EXPECT_EQ(classify_tool_call("vuo_update", Json{{"id", "s1"}}, k.kit.engine->registry, state.created_ids),
              CallClass::small_change);
}

TEST(AssistantToolExecuteTest, ArgumentsCommandsAndPages) {
    Kit k;
    struct ListRow {
        Json args;
        std::map<std::string, std::string> want;
    };
    // Whole numbers are brought into 1 to 100, so 0 becomes 1 and 500 becomes 100. A negative
    // number, a text or a fraction type such as 5.0 falls back to 20. Filters are laid flat beside
    // the other arguments with their values as text, and a filter called "limit" wins over the
    // argument: 7 and not 3.
    const ListRow lists[] = {
        {{{"limit", 0}}, {{"limit", "1"}}},
        {{{"limit", 500}}, {{"limit", "100"}}},
        {{{"limit", -5}}, {{"limit", "20"}}},
        {{{"limit", "10"}}, {{"limit", "20"}}},
        {{{"limit", 5.0}}, {{"limit", "20"}}},
        {{{"q", "palm"}, {"sort", "-name"}, {"filters", {{"status", "ready"}, {"count", 3}}}},
         {{"q", "palm"}, {"sort", "-name"}, {"limit", "20"}, {"status", "ready"}, {"count", "3"}}},
        {{{"limit", 3}, {"filters", {{"limit", "7"}}}}, {{"limit", "7"}}},
    };
    for (const ListRow& row : lists) EXPECT_EQ(list_tool_args(row.args), row.want) << row.args.dump();

    // The stop check is asked whether the run should end; these calls are never stopped.
    const StopCheck never = [] { return false; };
    const Context system = kit_system_context(k.kit);
    // Neither the system context nor allowed writes help here, so the refusal rests on the name of
    // the command.
    for (const char* name : {"auth.login", "access.mfa_setup", "assistant.ask"}) {
        auto r = execute_tool(system, "vuo_command", Json{{"name", name}}, true, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::forbidden);
        EXPECT_EQ(r.error().message,
                  "The assistant never runs account commands (signing in, tokens, passwords, two-step codes) or its own "
                  "commands. The person does those.");
    }
    // The ban on the assistant's own commands has an exception: searching the knowledge is open to
    // it.
    EXPECT_FALSE(is_refused_command("assistant.search_knowledge"));

    const std::string writes_off =
        "Changes are turned off for this assistant. An administrator can allow them in the model profile.";
    // With writes off, commands that only read still run. An unknown name is reported as unknown,
    // and a command that changes data gets the text about writes.
    EXPECT_TRUE(execute_tool(k.admin, "vuo_command", Json{{"name", "credits.balance"}}, false, never));
    EXPECT_TRUE(execute_tool(k.admin, "vuo_command", Json{{"name", "system.stats"}}, false, never));
    auto unknown = execute_tool(k.admin, "vuo_command", Json{{"name", "x"}}, false, never);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown command \"x\"");
    auto changing = execute_tool(k.admin, "vuo_command", Json{{"name", "notifications.mark_all_read"}}, false, never);
    ASSERT_FALSE(changing);
    EXPECT_EQ(changing.error().message, writes_off);
    // The arguments are empty in both calls. With writes off the answer speaks of writes, with
    // writes on it speaks of the absent resource, so the switch is checked before the arguments.
    auto off = execute_tool(k.admin, "vuo_create", Json::object(), false, never);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(off.error().message, writes_off);
    auto no_resource = execute_tool(k.admin, "vuo_create", Json::object(), true, never);
    ASSERT_FALSE(no_resource);
    EXPECT_EQ(no_resource.error().message, "This tool needs \"resource\" as text.");
    // Tool names are matched with upper and lower case kept apart.
    auto no_tool = execute_tool(k.admin, "Vuo_list", Json::object(), true, never);
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error().kind, ErrorKind::not_found);
    EXPECT_EQ(no_tool.error().message, "There is no tool called \"Vuo_list\".");
    // A limit far too high does not make the search fail.
    EXPECT_TRUE(execute_tool(k.admin, "vuo_search", Json{{"q", "x"}, {"limit", 1000}}, false, never));

    struct ShowRow {
        std::string path;
        std::string error;  // empty: shown
    };
    const std::string bad = "Give a page of this app, such as /maps/<id> or /sources/<id>.";
    // "/maps/new" and "/maps/" are shown without a map behind them, but any other id has to exist.
    // The refused paths start with two slashes, which a browser reads as another host, hold a
    // space, lack the leading slash, or hold a letter outside ASCII.
    const ShowRow shows[] = {
        {"/maps/new", ""},
        {"/maps/", ""},
        {"/", ""},
        {"/settings?tab=2", ""},
        {"/maps/missing?x=1", "There is nothing at /maps/missing?x=1. Make it first, then show it with its own id."},
        {"//x", bad},
        {"/a b", bad},
        {"maps/x", bad},
        {"/maps/é", bad},
    };
    for (const ShowRow& row : shows) {
        auto r = execute_tool(k.admin, "vuo_show", Json{{"path", row.path}}, false, never);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << row.path << ": " << r.error().message;
            EXPECT_EQ(*r, Json({{"note", "The page opens on the person's screen."}, {"show", row.path}}));
        } else {
            ASSERT_FALSE(r) << row.path;
            EXPECT_EQ(r.error().message, row.error);
        }
    }
    auto workspace = execute_tool(k.admin, "vuo_create", Json{{"resource", "workspaces"}, {"data", {{"name", "M"}}}}, true, never);
    ASSERT_TRUE(workspace);
    // The query is left out when the map is looked up, so a real id followed by "?x=1" is found.
    const std::string path = "/maps/" + (*workspace)["id"].get<std::string>() + "?x=1";
    EXPECT_TRUE(execute_tool(k.admin, "vuo_show", Json{{"path", path}}, false, never));
}

TEST(AssistantToolExecuteTest, JobPayloadsAndWaits) {
    // The kinds have no function to run, since only their declared arguments matter to
    // fold_job_params.
    JobKind with_params = new_job_kind("k", "K", nullptr);
    with_params.args = {text_field("source"), json_field("params")};
    JobKind without = new_job_kind("k2", "K2", nullptr);
    without.args = {text_field("source")};
    // A key that the kind does not declare moves into "params", if the kind has such a field:
    // threshold goes there, source stays. A "params" that is not an object, such as 3, is
    // replaced. Without that field the stray key stays where it was.
    EXPECT_EQ(fold_job_params(with_params, Json{{"source", "s1"}, {"threshold", 0.5}}),
              Json({{"params", {{"threshold", 0.5}}}, {"source", "s1"}}));
    EXPECT_EQ(fold_job_params(with_params, Json{{"params", 3}, {"x", 1}}), Json({{"params", {{"x", 1}}}}));
    EXPECT_EQ(fold_job_params(without, Json{{"source", "s1"}, {"x", 1}}), Json({{"source", "s1"}, {"x", 1}}));
    // The wait is kept between 1 and 900, and is 300 when none is given.
    EXPECT_EQ(job_wait_limit(0), 1);
    EXPECT_EQ(job_wait_limit(5000), 900);
    EXPECT_EQ(job_wait_limit(std::nullopt), 300);

    Kit k;
    int pauses = 0;
    // Instead of sleeping, each pause moves the test clock on by two seconds. A wait asked for 0
    // seconds is raised to 1, so a single pause already runs past its end, which is why the
    // cancelling row expects exactly one.
    set_job_wait_pause([&] {
        ++pauses;
        advance_clock(std::chrono::seconds(2));
    });
    const StopCheck never = [] { return false; };
    // Makes a job and then sets its state by hand through the system context; an empty change
    // leaves it queued. The checks are EXPECT because gtest's ASSERT macros return without a value
    // and cannot stand in a lambda that returns an id.
    auto job_with = [&](Json change) {
        auto job = execute_command(k.admin, "jobs.enqueue", Json{{"kind", kTestKind}, {"payload", Json::object()}});
        EXPECT_TRUE(job);
        const std::string id = (*job)["id"];
        if (!change.empty()) EXPECT_TRUE(update_doc(kit_system_context(k.kit), "jobs", id, std::move(change)));
        return id;
    };
    struct WaitRow {
        Json change;
        std::optional<std::int64_t> seconds;
        int pauses;
        Json note;
        bool went_wrong;
    };
    // A job that succeeded still counts as gone wrong when it processed 0 and skipped 4, as
    // nothing came of it. With 0 and 0 there was nothing to skip, so there is no complaint. A
    // failed job goes wrong without a note, and one being cancelled is still running.
    const WaitRow waits[] = {
        {{{"status", "succeeded"}}, std::nullopt, 0, nullptr, false},
        {{{"status", "succeeded"}, {"result", {{"processed", 0}, {"skipped", 4}}}}, std::nullopt, 0,
         "Nothing was made: every shape was skipped. Read the job kind's help with vuo_describe and change the call.", true},
        {{{"status", "succeeded"}, {"result", {{"processed", 0}, {"skipped", 0}}}}, std::nullopt, 0, nullptr, false},
        {{{"status", "failed"}, {"error", "bad"}}, std::nullopt, 0, nullptr, true},
        {{{"status", "cancelling"}}, 0, 1, "It is still running. Wait again, or tell the person it is still working.", false},
    };
    // Waiting needs job threads: a second engine on the folder has them but, as a stand-by beside the
    // kit's, claims none of these jobs.
    Config with_workers = test_config(k.kit.folder);
    with_workers.workers = 1;
    auto standby = open_kit_engine(with_workers, register_test_kind);
    ASSERT_TRUE(standby) << standby.error().message;
    // If this engine held the folder lock it could claim the jobs and change the states that were
    // set by hand.
    ASSERT_FALSE(holds_folder_lock(**standby));
    Context waiter = k.admin;
    // Same person and rights as the admin; only the engine differs, so the wait finds job threads.
    waiter.engine = *standby;
    for (const WaitRow& row : waits) {
        // The hook counts into one shared variable, so it starts again from zero for each row.
        pauses = 0;
        const std::string id = job_with(row.change);
        ToolRunState state;
        Json args{{"id", id}};
        if (row.seconds) args["max_seconds"] = *row.seconds;
        auto r = run_tool_call(waiter, "vuo_wait_job", args, state);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(pauses, row.pauses) << row.change.dump();
        EXPECT_EQ((*r)["note"], row.note) << row.change.dump();
        EXPECT_EQ(state.steps.back().value("went_wrong", false), row.went_wrong) << row.change.dump();
        // The keys do not depend on how the job ended: a job that succeeded still has "error", and
        // one that failed still has "result".
        for (const char* key : {"error", "id", "message", "note", "progress", "result", "status"})
            EXPECT_TRUE(r->contains(key)) << key;
    }
    stop_job_threads(**standby);

    // Without job threads nothing can run a queued job: the answer comes at once and says so.
    for (std::optional<std::int64_t> seconds : {std::optional<std::int64_t>(), std::optional<std::int64_t>(900)}) {
        pauses = 0;
        ToolRunState state;
        Json args{{"id", job_with(Json::object())}};
        if (seconds) args["max_seconds"] = *seconds;
        auto r = run_tool_call(k.admin, "vuo_wait_job", args, state);
        ASSERT_TRUE(r) << r.error().message;
        // No pause even when 900 seconds are allowed, since waiting longer could not help.
        EXPECT_EQ(pauses, 0);
        EXPECT_EQ((*r)["status"], "queued");
        EXPECT_EQ((*r)["note"],
                  "No worker runs jobs here. Start the server (vuo serve) and the job will run; ask again then.");
    }
    // The hook refers to the local pauses and must not outlive this test; the clock was moved by
    // the pauses and goes back too.
    set_job_wait_pause(nullptr);
    reset_clock();
}

TEST(AssistantToolResultsTest, ShapesAndCuts) {
    // Lists are thinned for the model: id, name and total stay, while the geometry, the tags and
    // the offset go. An item that is not an object becomes an empty one, and an absent total
    // becomes null. The same value from vuo_get passes through whole.
    const Json listed = Json::parse(R"({"items":[{"id":"a","name":"N","geometry":{},"tags":["x"]}],"total":57,"offset":0})");
    EXPECT_EQ(compact_tool_result("vuo_list", ToolOutcome(listed)), R"({"items":[{"id":"a","name":"N"}],"total":57})");
    EXPECT_EQ(compact_tool_result("vuo_list", ToolOutcome(Json::parse(R"({"items":[3]})"))), R"({"items":[{}],"total":null})");
    EXPECT_EQ(compact_tool_result("vuo_get", ToolOutcome(listed)), listed.dump());
    EXPECT_EQ(compact_tool_result("vuo_list", ToolOutcome(invalid("a \"quoted\" word"))), R"({"error":"a \"quoted\" word"})");

    const std::string ending = "\n[The rest of this result was cut because it is too long.]";
    // The limit is 8000 characters with the two quotes counted, so 7998 letters just fit. One more
    // gives 8001, and the cut text is again 8000 long: one quote, 7941 letters and the 58 of the
    // ending. The closing quote is lost, so a cut result no longer parses as JSON.
    const std::string exact = "\"" + std::string(7998, 'a') + "\"";
    EXPECT_EQ(cut_tool_result(ToolOutcome(Json(std::string(7998, 'a')))), exact);
    const std::string over = cut_tool_result(ToolOutcome(Json(std::string(7999, 'a'))));
    EXPECT_EQ(over, "\"" + std::string(7941, 'a') + ending);
    EXPECT_EQ(ending.size(), 58u);

    std::string script;
    // This letter takes two bytes in UTF-8, which shows whether cutting counts letters or bytes.
    for (int i = 0; i < 300; ++i) script += "ж";
    const std::string cut = cut_text(script, 200, "...");
    // The limit of 200 counts letters, ending included: 197 letters of two bytes and three dots
    // make 397 bytes. No letter is split in the middle.
    EXPECT_EQ(cut.size(), 197u * 2 + 3);
    EXPECT_EQ(cut.substr(0, 4), "жж");
    // When the ending alone is longer than the limit, the text is dropped and the ending is still
    // given whole, here five dots for a limit of 2.
    EXPECT_EQ(cut_text("abc", 2, "....."), ".....");

    // Previews hold 200 characters, quotes included: 198 letters fit. With 199 the text is 201
    // long, so it becomes the opening quote, 196 letters and three dots.
    const std::string preview_200(198, 'p');
    EXPECT_EQ(step_preview_text(ToolOutcome(Json(preview_200))), "\"" + preview_200 + "\"");
    EXPECT_EQ(step_preview_text(ToolOutcome(Json(preview_200 + "q"))), "\"" + preview_200.substr(0, 196) + "...");
}

}  // namespace assistant_tools_test
}  // namespace vuo
