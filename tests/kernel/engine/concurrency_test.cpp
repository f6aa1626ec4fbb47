// Concurrent writers, in one process and in two, must never lose a change nor store a unique value twice.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/ledger.h"
#include "kernel/engine/write.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Races two writers, as threads or as forked processes, then counts the stored rows to prove the
// outcome. In the process tests the parent prepares the folder, lets its engine handle go out of
// scope and calls run_two, whose two children open their own engines, hold at a shared pipe and
// run a callback. Failures come back as exit codes and their reasons as error files; the parent
// then reopens the folder and checks the totals. When the engine cannot open, the process aborts,
// which for a child reads as -1 in the parent.
EngineHandle open_on(const std::filesystem::path& folder) {
    auto log = std::make_shared<EventLog>();
    auto engine = open_kit_engine(test_config(folder), [log](Registry& reg) { register_notes(reg, log); });
    if (!engine) {
        std::fprintf(stderr, "open failed: %s\n", engine.error().message.c_str());
        std::abort();
    }
    return *engine;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Child {
    pid_t pid = -1;
    std::filesystem::path err;
};

// A real second process with its own engine on the folder. It waits on `gate` so both start together,
// runs `work` and exits with the number of failures it saw; its standard error goes to a file.
Child spawn(const std::filesystem::path& folder, const int gate[2], const std::string& name,
            const std::function<int(const Context&)>& work) {
    Child c;
    // The file lies beside the folder, not in it: folder `x` and name `a` give `x-a.err`. The
    // names must differ within one run, or both children would write to the same file.
    c.err = folder.parent_path() / (folder.filename().string() + "-" + name + ".err");
    c.pid = fork();
    if (c.pid == 0) {
        int fd = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        // End of file arrives when the last copy of the write end is closed. A child that kept its
        // inherited copy would hold the pipe open itself and wait forever.
        close(gate[1]);
        char byte;
        // Nothing is written to the pipe: the read blocks until the parent closes its end, then
        // returns 0 and ends the loop.
        while (read(gate[0], &byte, 1) > 0) {
        }
        int failures;
        {
            // The block destroys the handle before `_exit`, which runs no destructors.
            EngineHandle engine = open_on(folder);
            failures = work(Context{system_actor(), engine});
        }
        std::fflush(stderr);
        // `_exit` skips the exit handlers and static destructors that the fork copied from the
        // parent. The status keeps 8 bits, so 256 failures would read as 0; the cap turns that
        // into 100.
        _exit(failures > 100 ? 100 : failures);
    }
    return c;
}

int wait_for(const Child& c) {
    int status = 0;
    waitpid(c.pid, &status, 0);
    // A child ended by a signal, such as the abort in open_on, has no exit status; -1 makes the
    // callers' comparison with 0 fail.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs two processes at once and answers their exit codes and standard errors.
struct TwoRuns {
    int a = -1, b = -1;
    std::string a_err, b_err;
};
TwoRuns run_two(const std::filesystem::path& folder, const std::function<int(const Context&)>& a,
                const std::function<int(const Context&)>& b) {
    int gate[2];
    EXPECT_EQ(pipe(gate), 0);
    Child ca = spawn(folder, gate, "a", a);
    Child cb = spawn(folder, gate, "b", b);
    close(gate[0]);
    close(gate[1]);  // both start now
    TwoRuns r;
    // Waiting in turn does not run the children in turn. Their errors go to files and not pipes,
    // so a child that prints much cannot block while the parent waits for the other.
    r.a = wait_for(ca);
    r.b = wait_for(cb);
    r.a_err = slurp(ca.err);
    r.b_err = slurp(cb.err);
    std::filesystem::remove(ca.err);
    std::filesystem::remove(cb.err);
    return r;
}

Context with(const Context& base, Actor actor) { return Context{std::move(actor), base.engine}; }

// Writer `field` sets "<prefix><i>" 200 times; answers the failures.
int change_field(const Context& ctx, const std::string& id, const std::string& field, const std::string& prefix) {
    int failures = 0;
    for (int i = 1; i <= 200; ++i) {
        // The patch names one field. If two updates could read the same old document and both
        // write it back whole, the later one would undo the other's field.
        auto r = update_doc(ctx, "notes", id, {{field, prefix + std::to_string(i)}});
        if (!r) {
            std::fprintf(stderr, "update failed: %s\n", r.error().message.c_str());
            ++failures;
        }
    }
    return failures;
}

void expect_both_changes_kept(Engine& engine, const std::string& id) {
    auto doc = load_doc(engine, "notes", id);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ(doc_str(**doc, "title"), "t200");
    EXPECT_EQ(doc_str(**doc, "body"), "b200");
    auto rows = db_query_rows(*engine.db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'history' AND json_extract(data, '$.action') = "
                              "'update' AND json_extract(data, '$.ref') = ?1",
                              {id});
    ASSERT_TRUE(rows);
    // Two writers with 200 updates make 400 records. The final values alone would miss a change
    // lost halfway and covered by a later one; the count does not. The create's record has another
    // action and stays out.
    EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), 400);
}

TEST(UpdateConcurrencyTest, TwoThreadsNeverLoseAChange) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "t0"}, {"body", "b0"}});
    ASSERT_TRUE(is_ok(note));
    int fa = 0, fb = 0;
    std::thread a([&] { fa = change_field(ann, note->id, "title", "t"); });
    std::thread b([&] { fb = change_field(ann, note->id, "body", "b"); });
    a.join();
    b.join();
    EXPECT_EQ(fa + fb, 0);
    expect_both_changes_kept(k.engine(), note->id);
}

TEST(UpdateConcurrencyTest, TwoProcessesNeverLoseAChange) {
    auto folder = make_temp_folder();
    std::string id;
    {
        EngineHandle e = open_on(folder);
        auto note = create_doc(Context{ann_actor(), e}, "notes", {{"title", "t0"}, {"body", "b0"}});
        ASSERT_TRUE(is_ok(note));
        id = note->id;
    }
    TwoRuns r = run_two(
        folder, [&](const Context& c) { return change_field(with(c, ann_actor()), id, "title", "t"); },
        [&](const Context& c) { return change_field(with(c, ann_actor()), id, "body", "b"); });
    EXPECT_EQ(r.a, 0) << r.a_err;
    EXPECT_EQ(r.b, 0) << r.b_err;
    {
        EngineHandle e = open_on(folder);
        expect_both_changes_kept(*e, id);
    }
    std::filesystem::remove_all(folder);
}

TEST(LedgerProcessTest, DebitsBesideAnotherWritingProcess) {
    auto folder = make_temp_folder();
    { EngineHandle e = open_on(folder); }
    TwoRuns r = run_two(
        folder,
        [](const Context& c) {
            Context ann = with(c, ann_actor());
            int failures = 0;
            if (!ledger_grant(ann, "A", 500, "grant", std::nullopt)) ++failures;
            // The grant comes first because it covers these debits exactly: 500 - 500 * 1 = 0.
            for (int i = 0; i < 500; ++i) {
                auto d = debit_credits(ann, 1, "Credits for x", std::nullopt);
                if (!d) {
                    std::fprintf(stderr, "debit failed: %s\n", d.error().message.c_str());
                    ++failures;
                }
            }
            return failures;
        },
        [](const Context& c) {
            Context ann = with(c, ann_actor());
            int failures = 0;
            for (int i = 0; i < 300; ++i) {
                auto d = create_doc(ann, "notes", {{"title", "n" + std::to_string(i)}});
                if (!d) {
                    std::fprintf(stderr, "create failed: %s\n", d.error().message.c_str());
                    ++failures;
                }
            }
            return failures;
        });
    EXPECT_EQ(r.a, 0) << r.a_err;
    EXPECT_EQ(r.b, 0) << r.b_err;
    // Also catches an internal error that was printed while the call still reported success.
    EXPECT_EQ(r.a_err.find("internal error"), std::string::npos) << r.a_err;
    EXPECT_EQ(r.b_err.find("internal error"), std::string::npos) << r.b_err;
    {
        EngineHandle e = open_on(folder);
        DbLock lock(*e->db);
        auto b = credit_balance(lock, "A");
        ASSERT_TRUE(b);
        // A lost debit would leave 1 or more, and a repeated one would bring the balance below 0.
        EXPECT_EQ(*b, 0.0);
    }
    std::filesystem::remove_all(folder);
}

TEST(CreateProcessTest, TwoProcessesStoreEachUniqueValueOnce) {
    auto folder = make_temp_folder();
    { EngineHandle e = open_on(folder); }
    auto writer = [](const Context& c) {
        Context ann = with(c, ann_actor());
        int unexpected = 0;
        for (int i = 0; i < 200; ++i) {
            // Both processes try the same codes c0 to c199, 400 creates for 200 values, so on
            // every code one of the two must lose.
            auto d = create_doc(ann, "notes", {{"title", "t"}, {"code", "c" + std::to_string(i)}});
            // Losing to the other process is expected and not counted. The message is compared
            // too, so a conflict of another kind still counts as unexpected.
            if (!d && !(d.error().kind == ErrorKind::conflict &&
                        d.error().message == "a note with this code already exists")) {
                std::fprintf(stderr, "create failed: %s\n", d.error().message.c_str());
                ++unexpected;
            }
        }
        return unexpected;
    };
    TwoRuns r = run_two(folder, writer, writer);
    EXPECT_EQ(r.a, 0) << r.a_err;
    EXPECT_EQ(r.b, 0) << r.b_err;
    {
        EngineHandle e = open_on(folder);
        auto rows = db_query_rows(*e->db,
                                  "SELECT COUNT(*), COUNT(DISTINCT json_extract(data, '$.code')) FROM docs WHERE kind = "
                                  "'notes'",
                                  {});
        ASSERT_TRUE(rows);
        // The total shows that no code is missing and, with the equal distinct count, that none is
        // stored twice; 201 against 200 would be a duplicate.
        EXPECT_EQ(std::get<std::int64_t>((*rows)[0][0]), 200);
        EXPECT_EQ(std::get<std::int64_t>((*rows)[0][1]), 200);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
