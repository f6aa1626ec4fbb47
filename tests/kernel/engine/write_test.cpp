/*
 * Checks update_doc and delete_doc on a notes kit by comparing what the call returns with what it
 * leaves behind: the stored row, the history documents and the logged events. Most paths are
 * chosen by data: the hooks installed by steered read the stored title, so a test picks a refusal,
 * a vanished row or a failing after hook through the title it writes. HookState is shared between
 * those hooks and the test body and carries back what the hooks saw. Tests that judge events clear
 * the log after their setup, so that only the call under test can fill it.
 */
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Held by shared_ptr in the hook lambdas, so it lives as long as any registered hook that may
// write to it. The hooks lock the mutex to write; the tests read the fields without it, after the
// call that runs the hooks has returned.
struct HookState {
    std::mutex mutex;
    // Filled on the "drop-body" path alone, so its size tells how many updates of such documents
    // reached the hook.
    std::vector<Document> before_update_saw;
    int after_delete_calls = 0;
};

// Hooks steered by the stored title, so one registration serves every case.
NotesOptions steered(const std::shared_ptr<HookState>& state) {
    NotesOptions o;
    o.edit_notes = [state](Resource& r) {
        // The resource is moved into the wrapper and the result assigned back, so each of the four
        // steps adds its hook to what the earlier ones built. Leaving out the assignment would
        // lose the resource.
        r = on_before_update(std::move(r), [state](const Context& ctx, const Document& before, Json& change) -> Result<void> {
            std::string t = before.data.value("title", "");
            // Removes the row after it was loaded for the hook and before the update writes. The
            // hook then falls through to success, so the not_found a test sees comes from the
            // write that found no row, not from the hook.
            if (t == "vanish") (void)delete_doc_row(*ctx.engine, before.id);
            if (t == "refuse") return conflict("not now");
            if (t == "drop-body") {
                std::lock_guard<std::mutex> g(state->mutex);
                state->before_update_saw.push_back(before);
                // The change is passed by reference, so this edit takes part in the merge. A null
                // member means removal: the caller's {"code":"d"} becomes {"code":"d","body":null}
                // and the stored body goes away.
                change["body"] = nullptr;
            }
            return {};
        });
        r = on_after_update(std::move(r), [](const Context&, const Document& d) -> Result<void> {
            // Looks at the document as written, not as it was before: an update from title "a" to
            // "after-fails" trips this hook in the same call.
            if (d.data.value("title", "") == "after-fails") return invalid("after says no");
            return {};
        });
        r = on_before_delete(std::move(r), [](const Context& ctx, const Document& d) -> Result<void> {
            std::string t = d.data.value("title", "");
            if (t == "vanish") (void)delete_doc_row(*ctx.engine, d.id);
            if (t == "refuse") return conflict("not now");
            return {};
        });
        r = on_after_delete(std::move(r), [state](const Context&, const Document& d) -> Result<void> {
            std::lock_guard<std::mutex> g(state->mutex);
            // Counted before the title is looked at, so a run that ends in an error counts too.
            ++state->after_delete_calls;
            if (d.data.value("title", "") == "after-fails") return invalid("after says no");
            return {};
        });
    };
    return o;
}

// Counts the history documents with this action whose ref is the given id. A failed query gives
// -1, which matches neither the 0 nor the 1 that the tests expect of a single count.
std::int64_t history_of(NotesKit& k, const std::string& action, const std::string& id) {
    auto rows = db_query_rows(*k.engine().db,
                              "SELECT COUNT(*) FROM docs WHERE kind = 'history' AND json_extract(data, '$.action') = ?1 "
                              "AND json_extract(data, '$.ref') = ?2",
                              {action, id});
    return rows ? std::get<std::int64_t>((*rows)[0][0]) : -1;
}

// Reads the row afresh, so a test can compare it with the document a call returned. Two things can
// go wrong, the query and the lookup, hence the double test and double dereference. A missing row
// fails the test but does not stop it: the caller goes on with an empty Document.
Document stored(NotesKit& k, const std::string& kind, const std::string& id) {
    auto r = load_doc(k.engine(), kind, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Document{};
}

TEST(UpdateTest, MergesChangesWholeValueByValue) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "a"}, {"body", "b"}, {"tags", {"a", "b"}}, {"meta", {{"a", 1}}}});
    ASSERT_TRUE(is_ok(note));
    // Merging is by top-level member. The new tags replace the old list, meta ends as {"b":1} and
    // not {"a":1,"b":1}, the null removes body, and title stays because the change does not name
    // it.
    auto r = update_doc(ann, "notes", note->id, {{"tags", {"x"}}, {"meta", {{"b", 1}}}, {"body", nullptr}});
    ASSERT_TRUE(is_ok(r));
    Json want = {{"title", "a"}, {"tags", {"x"}}, {"meta", {{"b", 1}}}};
    EXPECT_EQ(r->data, want);
    Document row = stored(k, "notes", note->id);
    EXPECT_EQ(row.data, want);
    // The returned document must carry the very time that was stored, or a caller holding it would
    // disagree with the row.
    EXPECT_EQ(row.updated_at, r->updated_at);
    EXPECT_EQ(r->created_at, note->created_at);
    EXPECT_EQ(r->created_by, "u-ann");
    EXPECT_EQ(r->org, "A");
    EXPECT_EQ(r->kind, "notes");
}

// One actor's attempt to change and to delete one prepared document, where the refusals share one
// error kind. The change is a Json of any type, so that a case can also pass something that is not
// an object.
struct RefusalCase {
    const char* name;
    // A function and not a value, so each call in the loop gets a freshly built actor.
    Actor (*actor)();
    const char* resource;
    const char* doc;  // which prepared document
    Json change;
    ErrorKind kind;
    // Empty when the update is allowed in this case and must succeed, leaving only the delete to
    // be refused.
    const char* update_message;
    const char* delete_message;  // "" when the delete is not part of the case
};

TEST(UpdateTest, RefusalsOfChangeAndDelete) {
    NotesKit k = start_notes_kit();
    Context sys = k.system();
    std::map<std::string, std::string> ids;
    ids["locked"] = create_doc(sys, "locked", {{"title", "l"}})->id;
    ids["bobs"] = create_doc(k.as(bob_actor()), "notes", {{"title", "b"}})->id;
    ids["anns"] = create_doc(k.as(ann_actor()), "notes", {{"title", "a"}})->id;
    ids["shared"] = create_doc(k.as(root_actor()), "snotes", {{"title", "s"}})->id;
    ids["global"] = create_doc(k.as(root_actor()), "gnotes", {{"title", "g"}})->id;
    ids["unknown"] = "no-such-note";
    // The cases that pass the array [1] pin the order of the checks. On an unknown id or another
    // organization's note the answer is not_found, and the bad change is reported only for a note
    // the actor can reach. A foreign note thus reads exactly like one that does not exist.
    const RefusalCase cases[] = {
        {"locked by root", root_actor, "locked", "locked", {{"title", "x"}}, ErrorKind::forbidden,
         "Locked notes cannot be changed this way", "Locked notes cannot be deleted this way"},
        {"unknown id", ann_actor, "notes", "unknown", {{"title", "x"}}, ErrorKind::not_found, "note not found",
         "note not found"},
        {"unknown id, bad change", ann_actor, "notes", "unknown", Json::array({1}), ErrorKind::not_found,
         "note not found", ""},
        {"another org's note", ann_actor, "notes", "bobs", Json::array({1}), ErrorKind::not_found, "note not found",
         "note not found"},
        {"bad change", ann_actor, "notes", "anns", Json::array({1}), ErrorKind::invalid,
         "the change must be a JSON object", ""},
        {"shared without org", ann_actor, "snotes", "shared", {{"title", "x"}}, ErrorKind::forbidden,
         "this shared note is shared and read-only for your organization",
         "this shared note is shared and read-only for your organization"},
        {"global", ann_actor, "gnotes", "global", {{"title", "x"}}, ErrorKind::forbidden,
         "this global note is shared and read-only for your organization",
         "this global note is shared and read-only for your organization"},
        {"delete without the permission", wes_actor, "notes", "anns", {{"title", "a"}}, ErrorKind::forbidden, "",
         "you are not allowed to do this (notes:delete)"},
        {"reader", vic_actor, "notes", "anns", {{"title", "x"}}, ErrorKind::forbidden,
         "you are not allowed to do this (notes:write)", "you are not allowed to do this (notes:delete)"},
        {"unknown resource", ann_actor, "nope", "anns", {{"title", "x"}}, ErrorKind::not_found,
         "unknown resource \"nope\"", "unknown resource \"nope\""},
        {"vault", ann_actor, "vault", "anns", {{"title", "x"}}, ErrorKind::forbidden,
         "only a system administrator can use Vault", "only a system administrator can use Vault"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& id = ids[c.doc];
        // Looked up under the resource's name as kind, so a note's id under "nope" or "vault"
        // gives a good result holding no document. The comparison below works for those cases as
        // well.
        auto before = load_doc(k.engine(), c.resource, id);
        std::int64_t history = k.count("history");
        k.log->clear();
        if (*c.update_message) {
            auto r = update_doc(k.as(c.actor()), c.resource, id, c.change);
            EXPECT_TRUE(is_error(r, c.kind, c.update_message));
        } else {
            EXPECT_TRUE(is_ok(update_doc(k.as(c.actor()), c.resource, id, c.change)));  // wes may write
            // The allowed update may move updated_at and add history and events, so the baselines
            // are taken again and the log cleared. Otherwise the checks below would blame the
            // refused delete for them.
            history = k.count("history");
            before = load_doc(k.engine(), c.resource, id);
            k.log->clear();
        }
        if (*c.delete_message) {
            EXPECT_TRUE(is_error(delete_doc(k.as(c.actor()), c.resource, id), c.kind, c.delete_message));
        }
        auto after = load_doc(k.engine(), c.resource, id);
        ASSERT_TRUE(before && after);
        // Must stop the test on a mismatch, since the block below dereferences both once before
        // holds a document.
        ASSERT_EQ(before->has_value(), after->has_value());
        if (*before) {
            EXPECT_EQ((*after)->data, (*before)->data);
            EXPECT_EQ((*after)->updated_at, (*before)->updated_at);
        }
        // Update and delete have both been tried by now, so one comparison covers the two
        // refusals: same data, same time, no new history and no event.
        EXPECT_EQ(k.count("history"), history);
        EXPECT_TRUE(k.log->events.empty());
    }
    // Administrators pass the organisation test; only the system passes the flags.
    EXPECT_TRUE(is_ok(update_doc(k.as(root_actor()), "snotes", ids["shared"], {{"title", "r"}})));
    EXPECT_TRUE(is_ok(delete_doc(k.as(root_actor()), "snotes", ids["shared"])));
    EXPECT_TRUE(is_ok(update_doc(sys, "locked", ids["locked"], {{"title", "s"}})));
    EXPECT_TRUE(is_ok(delete_doc(sys, "locked", ids["locked"])));
}

TEST(UpdateTest, UniqueFieldsOverTheMergedDocument) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    auto first = create_doc(ann, "notes", {{"title", "a"}, {"code", "c1"}});
    ASSERT_TRUE(is_ok(first));
    auto keeper = create_doc(ann, "notes", {{"title", "k"}, {"code", "c2"}});
    ASSERT_TRUE(is_ok(keeper));
    // The change names only title, yet the check runs over the merged document and so looks at the
    // stored code "c2" as well.
    EXPECT_TRUE(is_ok(update_doc(ann, "notes", keeper->id, {{"title", "k2"}})));  // its own code is no conflict
    EXPECT_TRUE(is_error(update_doc(ann, "notes", keeper->id, {{"code", "c1"}}), ErrorKind::conflict,
                         "another note already has this code"));
    // A duplicate that slipped in by the row functions: either note now fails any change.
    auto twin = insert_doc_row(k.engine(), "notes", std::string("A"), {{"title", "t"}, {"code", "c1"}}, std::nullopt);
    ASSERT_TRUE(twin);
    // The change leaves code alone, but the merged document still carries "c1": first collides
    // with twin and twin with first. Neither failure may touch its row or add history.
    for (const std::string& id : {first->id, twin->id}) {
        Document before = stored(k, "notes", id);
        std::int64_t history = k.count("history");
        EXPECT_TRUE(is_error(update_doc(ann, "notes", id, {{"title", "x"}}), ErrorKind::conflict,
                             "another note already has this code"));
        Document after = stored(k, "notes", id);
        EXPECT_EQ(after.data, before.data);
        EXPECT_EQ(after.updated_at, before.updated_at);
        EXPECT_EQ(k.count("history"), history);
    }
}

TEST(UpdateTest, HooksSeeTheStoredDocumentAndMayChangeTheChange) {
    auto state = std::make_shared<HookState>();
    NotesKit k = start_notes_kit(steered(state));
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "drop-body"}, {"body", "b"}, {"code", "c"}});
    ASSERT_TRUE(is_ok(note));
    auto r = update_doc(ann, "notes", note->id, {{"code", "d"}});
    ASSERT_TRUE(is_ok(r));
    ASSERT_EQ(state->before_update_saw.size(), 1u);
    // The hook was given the document from before the merge, with body "b" and code "c" still in
    // place, although the same call goes on to change both.
    EXPECT_EQ(state->before_update_saw[0].data, note->data);
    EXPECT_EQ(state->before_update_saw[0].updated_at, note->updated_at);
    EXPECT_EQ(stored(k, "notes", note->id).data, (Json{{"title", "drop-body"}, {"code", "d"}}));
    // Taking the list out with json_extract yields its JSON text, which is why it is compared as a
    // string below. Exactly one update entry may exist; the create does not count under this
    // action.
    auto updates = db_query_rows(*k.engine().db,
                                 "SELECT json_extract(data, '$.changed') FROM docs WHERE kind = 'history' AND "
                                 "json_extract(data, '$.action') = 'update'",
                                 {});
    ASSERT_TRUE(updates && updates->size() == 1u);
    // body is listed though only the hook touched it, so the list is made from the change after
    // the hooks have run. title is absent because nothing changed it.
    EXPECT_EQ(std::get<std::string>((*updates)[0][0]), R"(["body","code"])");
}

TEST(UpdateTest, BeforeHookErrorsLeaveNothingAfterHookErrorsLeaveTheWrite) {
    auto state = std::make_shared<HookState>();
    NotesKit k = start_notes_kit(steered(state));
    Context ann = k.as(ann_actor());
    auto refused = create_doc(ann, "notes", {{"title", "refuse"}});
    ASSERT_TRUE(is_ok(refused));
    k.log->clear();
    // Both calls are steered by the same stored title, which the first refusal must leave as it
    // was for the second to be refused too.
    EXPECT_TRUE(is_error(update_doc(ann, "notes", refused->id, {{"body", "x"}}), ErrorKind::conflict, "not now"));
    EXPECT_TRUE(is_error(delete_doc(ann, "notes", refused->id), ErrorKind::conflict, "not now"));
    EXPECT_EQ(stored(k, "notes", refused->id).data, refused->data);
    EXPECT_EQ(history_of(k, "update", refused->id) + history_of(k, "delete", refused->id), 0);
    EXPECT_TRUE(k.log->events.empty());

    // Created under a neutral title, so the before hook lets the update pass and the new title
    // makes only the after hook fail.
    auto after = create_doc(ann, "notes", {{"title", "a"}});
    ASSERT_TRUE(is_ok(after));
    k.log->clear();
    EXPECT_TRUE(is_error(update_doc(ann, "notes", after->id, {{"title", "after-fails"}}), ErrorKind::invalid,
                         "after says no"));
    // The error comes back to the caller, but the write and its history entry stand. A caller must
    // not read such an error as a sign that nothing happened.
    EXPECT_EQ(doc_str(stored(k, "notes", after->id), "title"), "after-fails");
    EXPECT_EQ(history_of(k, "update", after->id), 1);
    EXPECT_TRUE(is_error(delete_doc(ann, "notes", after->id), ErrorKind::invalid, "after says no"));
    // The outer dereference opens the result and leaves the optional, so false means that the row
    // is gone. The delete stood although its after hook failed.
    EXPECT_FALSE(*load_doc(k.engine(), "notes", after->id));
    EXPECT_EQ(history_of(k, "delete", after->id), 1);
    // Neither failing after hook was followed by an event, although both writes stayed.
    EXPECT_TRUE(k.log->events.empty());
}

TEST(UpdateTest, ADocumentRemovedMeanwhileIsNotFound) {
    auto state = std::make_shared<HookState>();
    NotesKit k = start_notes_kit(steered(state));
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "vanish"}});
    ASSERT_TRUE(is_ok(note));
    k.log->clear();
    // The before hook deletes the row and reports success, so the update itself has to notice that
    // there is nothing left to write.
    EXPECT_TRUE(is_error(update_doc(ann, "notes", note->id, {{"body", "x"}}), ErrorKind::not_found, "note not found"));
    EXPECT_EQ(history_of(k, "update", note->id), 0);
    EXPECT_TRUE(k.log->named("notes.updated").empty());
    // The update must not bring the removed row back by storing the merged document again.
    EXPECT_FALSE(*load_doc(k.engine(), "notes", note->id));
}

TEST(DeleteTest, DeletesWithHistoryHooksAndEvent) {
    auto state = std::make_shared<HookState>();
    NotesKit k = start_notes_kit(steered(state));
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "a"}});
    ASSERT_TRUE(is_ok(note));
    k.log->clear();
    ASSERT_TRUE(is_ok(delete_doc(ann, "notes", note->id)));
    EXPECT_FALSE(*load_doc(k.engine(), "notes", note->id));
    EXPECT_EQ(history_of(k, "delete", note->id), 1);
    EXPECT_EQ(state->after_delete_calls, 1);
    auto events = k.log->named("notes.deleted");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the id and nothing else of the deleted document.
    EXPECT_EQ(events[0].data, (Json{{"id", note->id}}));
    EXPECT_EQ(events[0].org, "A");
    EXPECT_TRUE(is_error(delete_doc(ann, "notes", note->id), ErrorKind::not_found, "note not found"));
}

TEST(DeleteTest, ARowRemovedMeanwhileIsNotFound) {
    auto state = std::make_shared<HookState>();
    NotesKit k = start_notes_kit(steered(state));
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "vanish"}});
    ASSERT_TRUE(is_ok(note));
    k.log->clear();
    EXPECT_TRUE(is_error(delete_doc(ann, "notes", note->id), ErrorKind::not_found, "note not found"));
    EXPECT_EQ(history_of(k, "delete", note->id), 0);
    // The before hook ran and succeeded, but the delete found no row. It therefore counts as not
    // done: no history entry, no after hook and no event.
    EXPECT_EQ(state->after_delete_calls, 0);
    EXPECT_TRUE(k.log->named("notes.deleted").empty());
}

}  // namespace
