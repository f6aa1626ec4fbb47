/*
 * Checks how run_action picks and runs an action on a stored note: which refusal comes first, and
 * what a handler receives and returns. extended() adds three more actions to the notes of the
 * fixture, and both tests start a kit of their own with them. The first goes through a table of
 * refused calls; the second makes calls that succeed and then finds the history count and the
 * event log unchanged.
 */
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/registry/actions.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// The fixture's notes already have a "pin", so this one is a duplicate: an answer of "second"
// would show that the later one had been picked. "fail" passes all checks and returns an error of
// its own.
NotesOptions extended() {
    NotesOptions o;
    o.more = [](Registry& reg) {
        extend_resource(reg, "notes", [](Resource& r) {
            r = resource_actions(
                std::move(r),
                {new_action("pin", "Pin again",
                            [](const Context&, const Document&, const Json&) -> Result<Json> { return Json("second"); }),
                 new_action("unpin", "Unpin",
                            [](const Context&, const Document&, const Json&) -> Result<Json> { return Json("unpinned"); }),
                 new_action("fail", "Fail", [](const Context&, const Document&, const Json&) -> Result<Json> {
                     return quota("no credits for this");
                 })});
        });
    };
    return o;
}

TEST(ActionTest, ChecksInTheirOrder) {
    NotesKit k = start_notes_kit(extended());
    auto note = create_doc(k.as(ann_actor()), "notes", {{"title", "a"}});
    auto bobs = create_doc(k.as(bob_actor()), "notes", {{"title", "b"}});
    auto vaulted = create_doc(k.system(), "vault", {{"title", "v"}});
    ASSERT_TRUE(is_ok(note) && is_ok(bobs) && is_ok(vaulted));
    struct Case {
        const char* name;
        // The actor is a function called for each case; the id is a string because it is known
        // only once the documents exist.
        Actor (*actor)();
        const char* resource;
        std::string id;
        const char* action;
        Json args;
        ErrorKind kind;
        const char* message;
    };
    // Several rows are wrong in two ways, to show which check comes first: vic_actor lacks
    // notes:write and names a missing id, and gets the permission error. A note of another
    // organization is "not found" rather than forbidden. Null arguments count as none given, so
    // tag asks for "word"; an array is refused as such.
    const Case cases[] = {
        {"unknown resource", ann_actor, "nope", note->id, "pin", nullptr, ErrorKind::not_found, "unknown resource \"nope\""},
        {"superadmin only", ann_actor, "vault", vaulted->id, "pin", nullptr, ErrorKind::forbidden,
         "only a system administrator can use Vault"},
        {"unknown action", ann_actor, "notes", note->id, "zap", nullptr, ErrorKind::not_found,
         "Notes has no action \"zap\""},
        {"permission before the document", vic_actor, "notes", "no-such-id", "pin", nullptr, ErrorKind::forbidden,
         "you are not allowed to do this (notes:write)"},
        {"anonymous", anon_actor, "notes", note->id, "peek", nullptr, ErrorKind::unauthorized, "sign in first"},
        {"another org's note", ann_actor, "notes", bobs->id, "pin", nullptr, ErrorKind::not_found, "note not found"},
        {"missing argument", ann_actor, "notes", note->id, "tag", nullptr, ErrorKind::invalid,
         "action tag: \"word\" is required"},
        {"arguments not an object", ann_actor, "notes", note->id, "tag", Json::array({1}), ErrorKind::invalid,
         "action tag: arguments must be a JSON object"},
        {"the handler's error", ann_actor, "notes", note->id, "fail", nullptr, ErrorKind::quota, "no credits for this"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_error(run_action(k.as(c.actor()), c.resource, c.id, c.action, c.args), c.kind, c.message));
    }
}

TEST(ActionTest, HandlersGetTheDocumentAndValidatedArguments) {
    NotesKit k = start_notes_kit(extended());
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "a"}});
    ASSERT_TRUE(is_ok(note));
    // Counted after the note is created, and the log is cleared next, so only what the actions do
    // can show at the end.
    std::int64_t history = k.count("history");
    k.log->clear();

    auto peek = run_action(k.as(vic_actor()), "notes", note->id, "peek", nullptr);
    ASSERT_TRUE(is_ok(peek));
    EXPECT_EQ(*peek, (Json{{"action", "peek"}, {"title", "a"}}));
    // The number 5 reaches the handler as the string "5": arguments are converted to the declared
    // type first.
    auto tag = run_action(ann, "notes", note->id, "tag", {{"word", 5}});
    ASSERT_TRUE(is_ok(tag));
    EXPECT_EQ(*tag, (Json{{"args", {{"word", "5"}}}, {"id", note->id}}));
    // The first "pin" wins; actions added by an extension come after the own ones.
    auto pin = run_action(ann, "notes", note->id, "pin", nullptr);
    ASSERT_TRUE(is_ok(pin));
    EXPECT_EQ(*pin, (Json{{"action", "pin"}, {"id", note->id}}));
    auto unpin = run_action(ann, "notes", note->id, "unpin", Json::object());
    ASSERT_TRUE(is_ok(unpin));
    EXPECT_EQ(*unpin, "unpinned");

    EXPECT_EQ(k.count("history"), history);
    EXPECT_TRUE(k.log->events.empty());
}

}  // namespace
