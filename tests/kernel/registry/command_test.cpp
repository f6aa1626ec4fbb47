/*
 * Runs commands and checks job starts through a small notes engine, using tables of callers,
 * arguments and expected results. The fixture supplies the engine, the actors and the basic sample
 * commands, and a hook adds three more commands before the engine starts. Each row turns its actor
 * into a context, makes one call and compares either the error kind and message or the answer.
 * Counters, row counts and the log then show that refused calls did not run the handler and that
 * checking a job start stored nothing.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/engine/create.h"
#include "kernel/registry/commands.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Counts handler runs. The test and the handler hold it through a shared pointer, so both see the
// same number, and it lives as long as either of them needs it.
struct Calls {
    std::atomic<int> echo{0};
};

// Returns fixture options whose hook registers the extra commands. The hook captures the pointer
// by value and passes it on to the handler, so the counter outlives this function.
NotesOptions with_more_commands(const std::shared_ptr<Calls>& calls) {
    NotesOptions o;
    o.more = [calls](Registry& reg) {
        Command counted = new_command("t.count", "Count", [calls](const Context&, const Json& args) -> Result<Json> {
            ++calls->echo;
            return args;
        });
        counted.args.push_back(with_default(int_field("n"), 1));
        add_command(reg, std::move(counted));
        // Fails on purpose, to show that a handler's own error reaches the caller with its kind
        // and message unchanged.
        add_command(reg, new_command("t.quota", "Quota",
                                     [](const Context&, const Json&) -> Result<Json> { return quota("out"); }));
        add_command(reg, new_command("t.create", "Create", [](const Context& ctx, const Json&) -> Result<Json> {
                        auto doc = create_doc(ctx, "notes", {{"title", "from a command"}});
                        if (!doc) return doc.error();
                        return Json{{"id", doc->id}};
                    }));
    };
    return o;
}

// One call and its expected outcome. The actor is a function, so each row builds a fresh one. When
// kind is set, only the error is compared and the answer is ignored.
struct Case {
    const char* name;
    Actor (*actor)();
    const char* command;
    Json args;
    std::optional<ErrorKind> kind;  // none: runs
    const char* message;
    Json answer;
};

Actor system_a() { return system_actor(); }

TEST(CommandTest, RunsBehindItsChecks) {
    auto calls = std::make_shared<Calls>();
    NotesKit k = start_notes_kit(with_more_commands(calls));
    const char* not_object = "command t.echo: arguments must be a JSON object";
    // The rows also fix the order of the checks. Vic sends a list to t.need without holding
    // notes:delete and is told about the permission, so arguments are looked at later. Null
    // arguments count as an empty object and get defaults, which gives n = 1, and the text "5"
    // becomes the number 5.
    const Case cases[] = {
        {"unknown", ann_actor, "x.y", nullptr, ErrorKind::not_found, "unknown command \"x.y\"", nullptr},
        {"anonymous", anon_actor, "t.echo", nullptr, ErrorKind::unauthorized, "sign in first", nullptr},
        {"member", ann_actor, "t.echo", nullptr, std::nullopt, "", {{"n", 1}}},
        {"system", system_a, "t.echo", {{"n", "5"}}, std::nullopt, "", {{"n", 5}}},
        {"list", ann_actor, "t.echo", Json::array({1}), ErrorKind::invalid, not_object, nullptr},
        {"number", ann_actor, "t.echo", 5, ErrorKind::invalid, not_object, nullptr},
        {"text", ann_actor, "t.echo", "x", ErrorKind::invalid, not_object, nullptr},
        {"public", anon_actor, "t.open", nullptr, std::nullopt, "", Json::object()},
        {"public with a permission", anon_actor, "t.guard", nullptr, ErrorKind::unauthorized, "sign in first", nullptr},
        {"permission before arguments", vic_actor, "t.need", Json::array({1}), ErrorKind::forbidden,
         "you are not allowed to do this (notes:delete)", nullptr},
        {"required argument", ann_actor, "t.need", nullptr, ErrorKind::invalid, "command t.need: \"n\" is required",
         nullptr},
        {"handler's error", ann_actor, "t.quota", nullptr, ErrorKind::quota, "out", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = execute_command(k.as(c.actor()), c.command, c.args);
        if (c.kind) {
            EXPECT_TRUE(is_error(r, *c.kind, c.message));
            continue;
        }
        ASSERT_TRUE(is_ok(r));
        EXPECT_EQ(*r, c.answer);
    }
    // Refused arguments never reach the handler.
    for (const Json& bad : {Json::array({1}), Json(5), Json("x")})
        EXPECT_FALSE(execute_command(k.as(ann_actor()), "t.count", bad));
    // The count must still be zero after three refusals. The accepted call that follows raises it
    // to one, which shows that the counter really is connected to the handler.
    EXPECT_EQ(calls->echo.load(), 0);
    EXPECT_TRUE(is_ok(execute_command(k.as(ann_actor()), "t.count", nullptr)));
    EXPECT_EQ(calls->echo.load(), 1);
}

TEST(CommandTest, AHandlerMayCallTheEngine) {
    NotesKit k = start_notes_kit(with_more_commands(std::make_shared<Calls>()));
    auto r = execute_command(k.as(ann_actor()), "t.create", nullptr);
    ASSERT_TRUE(is_ok(r));
    auto doc = load_doc(k.engine(), "notes", r->at("id").get<std::string>());
    // There are two things to test here: whether the load succeeded, and whether it found a
    // document.
    ASSERT_TRUE(doc && *doc);
    // The handler passes only a title, so the organisation and the creator must have come from the
    // context of the caller.
    EXPECT_EQ((*doc)->org, "A");
    EXPECT_EQ((*doc)->created_by, "u-ann");
    // The handler acts with the caller's rights.
    EXPECT_TRUE(is_error(execute_command(k.as(vic_actor()), "t.create", nullptr), ErrorKind::forbidden,
                         "you are not allowed to do this (notes:write)"));
}

TEST(CommandJobStartTest, ChecksAndWritesNothing) {
    NotesKit k = start_notes_kit();
    // Taken once the engine has started, so that whatever the start itself stored is part of the
    // baseline. The log is cleared for the same reason.
    const std::string rows = k.scalar("SELECT COUNT(*) FROM docs");
    k.log->clear();
    const char* by_hand = "this job starts only from its own button or command, not by hand";
    struct JobCase {
        const char* name;
        Actor (*actor)();
        const char* kind_name;
        Json payload;
        bool own_button;
        std::optional<ErrorKind> kind;
        const char* message;
        Json want;
    };
    // An unknown kind is reported even to an anonymous caller, so the lookup comes before sign-in.
    // An internal kind refuses root as well as members, unless the call comes from its own button
    // or the system. Wes may start t.work but not t.geo, which asks for its own permission on top
    // of jobs:write.
    const JobCase cases[] = {
        {"unknown", anon_actor, "nope", nullptr, false, ErrorKind::not_found, "unknown job kind \"nope\"", nullptr},
        {"internal by root", root_actor, "t.inner", nullptr, false, ErrorKind::forbidden, by_hand, nullptr},
        {"internal by a member", ann_actor, "t.inner", nullptr, false, ErrorKind::forbidden, by_hand, nullptr},
        {"internal from its button", ann_actor, "t.inner", nullptr, true, std::nullopt, "", Json::object()},
        {"internal by the system", system_a, "t.inner", nullptr, false, std::nullopt, "", Json::object()},
        {"no jobs:write", vic_actor, "t.work", nullptr, false, ErrorKind::forbidden,
         "you are not allowed to do this (jobs:write)", nullptr},
        {"anonymous", anon_actor, "t.work", nullptr, false, ErrorKind::unauthorized, "sign in first", nullptr},
        {"kind's permission", wes_actor, "t.geo", nullptr, false, ErrorKind::forbidden,
         "you are not allowed to do this (geo:write)", nullptr},
        {"defaults", wes_actor, "t.work", nullptr, false, std::nullopt, "", {{"n", 1}}},
        {"normalised", ann_actor, "t.work", {{"n", "7"}}, false, std::nullopt, "", {{"n", 7}}},
        {"not an object", ann_actor, "t.work", Json::array({1}), false, ErrorKind::invalid,
         "job t.work: arguments must be a JSON object", nullptr},
    };
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_job_start(k.as(c.actor()), c.kind_name, c.payload, c.own_button);
        if (c.kind) {
            EXPECT_TRUE(is_error(r, *c.kind, c.message));
            continue;
        }
        ASSERT_TRUE(is_ok(r));
        ASSERT_NE(r->kind, nullptr);
        EXPECT_EQ(r->kind->name, c.kind_name);
        EXPECT_EQ(r->payload, c.want);
    }
    // Checked after all the rows, including the accepted ones: a successful check returns the kind
    // and the cleaned payload but neither queues a document nor logs an event.
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM docs"), rows);
    EXPECT_TRUE(k.log->events.empty());
}

}  // namespace
