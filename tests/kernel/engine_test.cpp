/*
 * Opens engines on temporary folders and checks how they start, pass events on, share a data
 * folder, and read documents and permissions. Hooks and listeners are declared through a callback
 * that receives the Registry, given to open_kit_engine or start_test_kit, and they report back
 * through variables captured by reference. Tests that open an engine by hand must drop it before
 * they remove its folder. Two of them bring in a second party on the same database, one through a
 * separate SQLite connection and one through a forked child steered by pipes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <regex>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

Result<void> ok() { return {}; }

TEST(EngineTest, StartHooksRunInOrderAndAFailureStopsTheOpen) {
    auto folder = make_temp_folder();
    Config config = test_config(folder);
    // Captured by reference, so the same declare fails in the first open and passes in the second.
    bool fail = true;
    std::vector<std::string> ran;
    auto declare = [&](Registry& r) {
        on_start(r, "demo.first", [&](const Context& ctx) -> Result<void> {
            ran.push_back("first");
            EXPECT_TRUE(ctx.actor.system);
            // Written without a surrounding transaction, so it stays in the database when the next
            // hook makes the open fail.
            auto d = insert_doc_row(*ctx.engine, "notes", std::nullopt, Json{{"by", "first"}}, std::nullopt);
            if (!d) return d.error();
            return ok();
        });
        on_start(r, "demo.fail", [&](const Context&) -> Result<void> {
            ran.push_back("fail");
            if (fail) return invalid("boom");
            return ok();
        });
        on_start(r, "demo.after", [&](const Context&) -> Result<void> {
            ran.push_back("after");
            return ok();
        });
    };
    ::testing::internal::CaptureStderr();
    auto e = open_kit_engine(config, declare);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e);
    // The kind and text of the hook's own error do not reach the caller, who gets internal with a
    // fixed message. The hook's name and "boom" appear only on stderr.
    EXPECT_EQ(e.error().kind, ErrorKind::internal);
    EXPECT_EQ(e.error().message, "internal error");
    EXPECT_EQ(err, "internal error: seed demo.fail failed: boom\n");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "fail"}));

    fail = false;
    ran.clear();
    auto again = open_kit_engine(config, declare);
    ASSERT_TRUE(again);
    // The first hook runs again although it succeeded in the failed open. Hooks are not remembered
    // as done, so one that writes has to cope with being repeated.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "fail", "after"}));
    auto rows = db_query_rows(*(*again)->db, "SELECT count(*) FROM docs WHERE kind = 'notes'", {});
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), 2);  // the first hook's document stayed from the failed open
    // Lets go of the engine, and with it the open database, before the folder is deleted.
    again->reset();
    std::filesystem::remove_all(folder);
}

TEST(EngineTest, NestedFoldersAndNoThreadsWithoutWorkers) {
    auto folder = make_temp_folder();
    // Two levels below the folder made here, so the database can only appear if the missing levels
    // get created on the way.
    Config config = test_config(folder / "a" / "b");
    auto e = open_kit_engine(config);
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::filesystem::exists(folder / "a" / "b" / "vuo.db"));
    EXPECT_TRUE((*e)->threads.empty());
    EXPECT_TRUE(holds_folder_lock(**e));
    e->reset();
    std::filesystem::remove_all(folder);
}

// While the start hooks run, another process commits notes: the hooks' writes, plain and in a transaction,
// start from the last commit, the reads after them see every commit, and after the open the engine's
// writer holds nothing that would make its next write meet an old snapshot.
TEST(EngineTest, StartHooksWriteAndReadAroundAnotherProcessesCommits) {
    auto folder = make_temp_folder();
    Config config = test_config(folder);
    // Opened and dropped at once to create the docs table, which the raw connection below needs
    // for its inserts.
    ASSERT_TRUE(open_kit_engine(config).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "vuo.db").c_str(), &other), SQLITE_OK);
    // Lets an insert wait for a lock held elsewhere instead of failing at once. The hook calls it
    // on its own thread, so if the engine kept a write lock, the insert would wait ten seconds and
    // then return an error.
    sqlite3_busy_timeout(other, 10000);
    // Writes through a connection of its own, past the engine, so to the engine it is a commit
    // from outside even though it happens in the same process.
    auto other_note = [&](const std::string& id) {
        const std::string sql = "INSERT INTO docs (id, kind, org, data, created_at, updated_at) VALUES ('" + id +
                                "', 'notes', NULL, '{}', '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')";
        return sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr);
    };
    // Gives -1 on a failed count, which none of the expected numbers can equal.
    auto notes = [](Engine& e) -> std::int64_t {
        auto n = count_docs(e, "notes", std::nullopt);
        return n ? *n : -1;
    };
    std::vector<std::int64_t> counts;
    auto declare = [&](Registry& r) {
        on_start(r, "demo.interleave", [&](const Context& ctx) -> Result<void> {
            Engine& e = *ctx.engine;
            counts.push_back(notes(e));
            EXPECT_EQ(other_note("other-1"), SQLITE_OK);
            auto mine = insert_doc_row(e, "notes", std::nullopt, Json{{"by", "hook"}}, std::nullopt);
            if (!mine) return mine.error();
            counts.push_back(notes(e));
            EXPECT_EQ(other_note("other-2"), SQLITE_OK);
            // The count is dropped on purpose. The call only puts a read between the outside
            // commit and the transaction, the place where a snapshot left open would do harm.
            notes(e);
            DbLock lock(*e.db);
            // Immediate mode takes the write lock at begin, so the transaction starts from the
            // last commit and need not turn an older read into a write. The lock is already held
            // here, hence the insert variant that takes it as an argument.
            Transaction tx(lock, TxMode::immediate);
            if (auto begun = tx.begin(); !begun) return begun.error();
            auto written = insert_doc_row_locked(lock, "notes", std::nullopt, Json{{"by", "hook"}}, std::nullopt);
            if (!written) return written.error();
            return tx.commit();
        });
        on_start(r, "demo.count", [&](const Context& ctx) -> Result<void> {
            counts.push_back(notes(*ctx.engine));
            return {};
        });
    };
    auto e = open_kit_engine(config, declare);
    ASSERT_TRUE(e.ok()) << e.error().message;
    // None at first; then other-1 and the hook's plain insert make 2; then other-2 and the insert
    // in the transaction make 4, seen by the second hook.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 2, 4}));

    // The same mix once more after the open: other-3 makes 5, and the engine's own insert must
    // then succeed and make 6.
    EXPECT_EQ(other_note("other-3"), SQLITE_OK);
    EXPECT_EQ(notes(**e), 5);
    auto after = insert_doc_row(**e, "notes", std::nullopt, Json{{"by", "engine"}}, std::nullopt);
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(notes(**e), 6);
    sqlite3_close(other);
    e->reset();
    std::filesystem::remove_all(folder);
}

TEST(EventTest, ListenersNestThreeDeepAndFailuresAreReported) {
    int pings = 0;
    int job_events = 0;
    TestKit kit = start_test_kit([&](Registry& r) {
        on_event(r, "x.", [&](const Context& ctx, const Event& ev) -> Result<void> {
            if (ev.name == "x.ping") {
                ++pings;
                // Emits the event it is listening to, which would recurse without end if the
                // engine did not limit the nesting.
                emit_event(ctx, "x.ping", Json::object());
            }
            if (ev.name == "x.fail") return invalid("nope");
            return ok();
        });
        on_event(r, "job.", [&](const Context&, const Event&) -> Result<void> {
            ++job_events;
            return ok();
        });
    });
    Context ctx = kit_system_context(kit);
    // Must come before the emits, because a receiver gets only what is sent after it subscribed.
    EventReceiver rx = kit.engine->events.subscribe();
    emit_event(ctx, "x.ping", Json::object());
    EXPECT_EQ(pings, 3);
    int received = 0;
    for (;;) {
        EventRead r = rx.try_read();
        if (r.kind != EventRead::Kind::event) break;
        EXPECT_EQ(r.event.name, "x.ping");
        ++received;
    }
    // One more than the pings: the outer emit and the three made inside the listener all reach
    // subscribers, but the fourth event no longer calls listeners.
    EXPECT_EQ(received, 4);

    ::testing::internal::CaptureStderr();
    emit_event(ctx, "x.fail", Json::object());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "listener for x. failed on x.fail: nope\n");

    // The dot belongs to the prefix: "job." matches job.queued but not jobs.created, so one event
    // is counted.
    emit_event(ctx, "job.queued", Json::object());
    emit_event(ctx, "jobs.created", Json::object());
    EXPECT_EQ(job_events, 1);
}

TEST(EventTest, SlowSubscribersMissTheOldestEvents) {
    TestKit kit = start_test_kit();
    Context ctx = kit_system_context(kit);
    EventReceiver rx = kit.engine->events.subscribe();
    for (int i = 0; i < 600; ++i) emit_event(ctx, "n", Json(i));
    EventRead first = rx.try_read();
    ASSERT_EQ(first.kind, EventRead::Kind::missed);
    // Of 600 events the newest 512 are kept, so 600 - 512 = 88 are lost, numbers 0 to 87. The loss
    // is reported once as a count, and reading goes on with number 88.
    EXPECT_EQ(first.missed, 88u);
    EventRead next = rx.try_read();
    ASSERT_EQ(next.kind, EventRead::Kind::event);
    EXPECT_EQ(next.event.data, Json(88));
    EXPECT_EQ(rx.try_read().kind, EventRead::Kind::event);

    EventReceiver late = kit.engine->events.subscribe();
    // A new subscriber starts after the events already sent, so it finds nothing although many are
    // still kept for others.
    EXPECT_EQ(late.try_read().kind, EventRead::Kind::timeout);
    // The context and the kit each hold the engine, so both must let go before it ends. The
    // receiver outlives it and then reads closed instead of waiting for its timeout.
    ctx.engine.reset();
    kit.engine.reset();
    EXPECT_EQ(late.read(std::chrono::milliseconds(100)).kind, EventRead::Kind::closed);
}

TEST(DocumentTest, IdsTimesAndAccessors) {
    std::regex id_re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::string a = new_id();
    EXPECT_TRUE(std::regex_match(a, id_re));
    EXPECT_NE(a, new_id());
    EXPECT_TRUE(std::regex_match(now_text(), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")));

    Document d;
    d.id = "row";
    d.kind = "notes";
    // Each member tries one way a reader could go wrong: a float or string that looks like an
    // integer, a string that looks like a boolean, a null, an id that differs from the row's, and
    // 2^64 - 1, which does not fit a signed 64-bit integer.
    d.data = Json::parse(R"({"i":7,"n":-7,"f":7.0,"s":"7","b":"true","z":null,"id":"other","big":18446744073709551615})");
    EXPECT_EQ(doc_int(d, "i"), std::optional<std::int64_t>(7));
    EXPECT_EQ(doc_int(d, "n"), std::optional<std::int64_t>(-7));
    EXPECT_FALSE(doc_int(d, "f"));
    EXPECT_FALSE(doc_int(d, "s"));
    EXPECT_FALSE(doc_int(d, "big"));
    // The one conversion that is allowed: an integer may be read as a float, while 7.0 is not
    // accepted as an integer above.
    EXPECT_EQ(doc_float(d, "i"), std::optional<double>(7.0));
    EXPECT_FALSE(doc_bool(d, "b"));
    EXPECT_FALSE(doc_value(d, "z"));
    EXPECT_EQ(doc_str(d, "s"), std::optional<std::string>("7"));
    Json j = doc_to_json(d);
    // The row's own id wins over a member of the same name in the data.
    EXPECT_EQ(j["id"], "row");
    EXPECT_TRUE(j["org"].is_null());
    EXPECT_FALSE(j.contains("kind"));
}

TEST(DocumentTest, DerivedContexts) {
    TestKit kit = start_test_kit();
    Actor person;
    person.name = "a@x.test";
    person.user_id = "u1";
    person.org_id = "orgA";
    person.permissions = {"notes:read"};
    Context ctx{person, kit.engine};
    Document doc;
    doc.org = "orgB";
    // With an owning organization the context becomes the system acting inside that organization,
    // while the caller's user id is kept.
    Context owner = context_for_owner(ctx, doc);
    EXPECT_TRUE(owner.actor.system);
    EXPECT_EQ(owner.actor.org_id, std::optional<std::string>("orgB"));
    EXPECT_EQ(owner.actor.user_id, std::optional<std::string>("u1"));
    EXPECT_EQ(owner.actor.name, "system");
    doc.org.reset();
    // Without an owner the caller keeps name and organization but gains system rights and the "*"
    // permission.
    Context sys = context_for_owner(ctx, doc);
    EXPECT_TRUE(sys.actor.system);
    EXPECT_EQ(sys.actor.name, "a@x.test");
    EXPECT_EQ(sys.actor.org_id, std::optional<std::string>("orgA"));
    EXPECT_EQ(sys.actor.permissions, std::vector<std::string>{"*"});
}

TEST(PermissionTest, PatternsAndTheAllowRule) {
    struct Row { const char* pattern; const char* wanted; bool match; };
    // A pattern without a colon covers every action of its resource, and "sources:*" also covers
    // the bare name, while "sources:read" does not. A star counts only in the pattern and only as
    // a whole part: "sources:read" does not satisfy a wanted "*:read", and "fi*" is not a prefix
    // match.
    const Row rows[] = {
        {"*", "users:write", true},        {"*:read", "sources:read", true}, {"sources", "sources:delete", true},
        {"sources:*", "sources", true},    {"sources:read", "sources", false}, {"sources:read", "*:read", false},
        {"*:read", "*", false},            {"a:b", "a:b:c", false},          {"fi*", "files:read", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.wanted);
        EXPECT_EQ(permission_matches(r.pattern, r.wanted), r.match);
    }
    EXPECT_FALSE(patterns_allow({}, "a:b"));
    EXPECT_TRUE(patterns_allow({"*:read"}, "notes:read"));
    // A matching "!" pattern denies whether it stands before or after the one that allows, and an
    // empty list allows nothing.
    EXPECT_FALSE(patterns_allow({"*:read", "!notes:*"}, "notes:read"));
    EXPECT_FALSE(patterns_allow({"!notes:*", "*"}, "notes:read"));
    EXPECT_TRUE(actor_allows(system_actor(), "anything:at-all"));
}

// Mend: only one process owns a data folder; the other opens as a client and can take over later.
TEST(FolderLockTest, SecondProcessWaitsAndTakesOverWhenTheOwnerLeaves) {
    auto folder = make_temp_folder();
    Config config = test_config(folder);
    { ASSERT_TRUE(open_kit_engine(config)); }

    // The child uses ready to say whether it got the lock, and the parent uses go to let it leave.
    // With these the order of steps does not depend on timing.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // No engine is open in the parent at this point, which matters because SQLite connections must
    // not be carried across a fork.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto e = open_kit_engine(config);
        char c = e && holds_folder_lock(**e) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        // Ends at once without running destructors or the test framework's exit code, so the lock
        // goes away with the process and not through an orderly close.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has finished its open, so the opens below surely meet a folder that
    // is already owned.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    auto first = open_kit_engine(config);
    ASSERT_TRUE(first);
    // A process without the lock can still write documents. This job is left as running on
    // purpose, to show who may later put it back in the queue.
    auto job = insert_doc_row(**first, "jobs", std::nullopt, Json{{"status", "running"}, {"message", "working"}}, std::nullopt);
    ASSERT_TRUE(job);
    first->reset();

    auto b = open_kit_engine(config);
    ASSERT_TRUE(b);
    EXPECT_FALSE(holds_folder_lock(**b));
    EXPECT_FALSE(try_take_folder_lock(**b));
    auto still = *load_doc(**b, "jobs", job->id);
    // Opening without the lock, or failing to take it, must leave running jobs alone, since the
    // owner may be working on them.
    EXPECT_EQ(still->data["status"], "running");
    EXPECT_EQ(still->data["message"], "working");

    (void)!write(go[1], &c, 1);
    int status = 0;
    // Once this returns the child is gone, so the attempt to take the lock cannot race with its
    // exit.
    waitpid(child, &status, 0);
    EXPECT_TRUE(try_take_folder_lock(**b));
    EXPECT_TRUE(holds_folder_lock(**b));
    auto after = *load_doc(**b, "jobs", job->id);
    // Taking the lock also requeues jobs left as running, because the owner that could have been
    // working on them has gone.
    EXPECT_EQ(after->data["status"], "queued");
    EXPECT_EQ(after->data["message"], "restarted");
    b->reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
