/*
 * Puts create_doc through its refusals and its stored results on a fresh notes kit per test, along
 * with the history records that create, update and delete leave. Checks look at the answer, at
 * rows read back from `docs` and at the events in the kit's log, so that a refusal can be shown to
 * leave the last two untouched. Baseline counts are taken after the setup calls, because those
 * write rows too. Hooks that change a document before it is checked come from steering_hooks, and
 * two tests damage the database through SQL to reach internal errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/history.h"
#include "kernel/engine/write.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

Actor system_a() { return system_actor(); }

// One create and its outcome. `actor` is a function that the loop calls per case; with `kind`
// empty, `message` is not looked at.
struct CheckCase {
    const char* name;
    Actor (*actor)();
    const char* resource;
    Json body;
    std::optional<ErrorKind> kind;  // none: stored
    const char* message;
};

TEST(CreateTest, ChecksInTheirOrder) {
    NotesKit k = start_notes_kit();
    const Json title = {{"title", "t"}};
    // Cases that break two rules at once fix the order. A reader with a list as body hears about
    // the missing permission, so that check comes before the one on the body's shape; a reader of
    // global notes hears about the permission before the administrator rule. The two clearance
    // cases fix the limit as inclusive: for ann 11 is refused and 10 is stored, while root stores
    // 99.
    const CheckCase cases[] = {
        {"unknown resource", ann_actor, "nope", title, ErrorKind::not_found, "unknown resource \"nope\""},
        {"vault by a member", ann_actor, "vault", title, ErrorKind::forbidden, "only a system administrator can use Vault"},
        {"vault by root", root_actor, "vault", title, std::nullopt, ""},
        {"locked by root", root_actor, "locked", title, ErrorKind::forbidden, "Locked notes cannot be created this way"},
        {"locked by the system", system_a, "locked", title, std::nullopt, ""},
        {"anonymous", anon_actor, "notes", title, ErrorKind::unauthorized, "sign in first"},
        {"reader", vic_actor, "notes", title, ErrorKind::forbidden, "you are not allowed to do this (notes:write)"},
        {"reader, bad body", vic_actor, "notes", Json::array({1}), ErrorKind::forbidden,
         "you are not allowed to do this (notes:write)"},
        {"list body", ann_actor, "notes", Json::array({1}), ErrorKind::invalid, "the new document must be a JSON object"},
        {"text body", ann_actor, "notes", "x", ErrorKind::invalid, "the new document must be a JSON object"},
        {"empty body", ann_actor, "notes", Json::object(), ErrorKind::invalid, "note: \"title\" is required"},
        {"global by a reader", vic_actor, "gnotes", title, ErrorKind::forbidden,
         "you are not allowed to do this (gnotes:write)"},
        {"global by a member", ann_actor, "gnotes", title, ErrorKind::forbidden,
         "only a system administrator can change Global notes"},
        {"global by root", root_actor, "gnotes", title, std::nullopt, ""},
        {"above clearance", ann_actor, "notes", {{"title", "t"}, {"sensitivity", 11}}, ErrorKind::forbidden,
         "you cannot set a sensitivity above your own clearance"},
        {"at clearance", ann_actor, "notes", {{"title", "t"}, {"sensitivity", 10}}, std::nullopt, ""},
        {"root above anyone's", root_actor, "notes", {{"title", "t"}, {"sensitivity", 99}, {"org", "A"}}, std::nullopt,
         ""},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew per case, because earlier cases have stored documents in the same kit.
        std::int64_t before = k.count(c.resource);
        k.log->clear();
        auto r = create_doc(k.as(c.actor()), c.resource, c.body);
        if (c.kind) {
            EXPECT_TRUE(is_error(r, *c.kind, c.message));
            EXPECT_EQ(k.count(c.resource), before);
            // An event for a refused create would tell listeners of a document that does not
            // exist.
            EXPECT_TRUE(k.log->events.empty());
            continue;
        }
        ASSERT_TRUE(is_ok(r));
        EXPECT_EQ(k.count(c.resource), before + 1);
        auto stored = load_doc(k.engine(), c.resource, r->id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->data, r->data);
        EXPECT_EQ((*stored)->org, r->org);
        if (std::string(c.resource) == "gnotes") {
            EXPECT_FALSE(r->org);
        }
        if (c.body.contains("sensitivity")) {
            EXPECT_EQ(r->data.at("sensitivity"), c.body.at("sensitivity"));
        }
    }
}

// One choice of organization. The optional around a Json keeps two cases apart: an empty optional
// leaves the key out of the body, a held Json null sends the key with null. An empty `stored_org`
// means stored without an organization when `kind` is empty, and is not looked at otherwise.
struct OrgCase {
    const char* name;
    Actor (*actor)();
    const char* resource;
    std::optional<Json> org;  // none: no "org" in the body
    std::optional<std::string> stored_org;
    std::optional<ErrorKind> kind;
    const char* message;
};

TEST(CreateTest, ChoosesTheOrganization) {
    NotesKit k = start_notes_kit();
    const char* choose = "only a system administrator can choose the organization";
    const std::optional<std::string> none;
    // Naming one's own organization is allowed, but null counts as choosing: ann sending null is
    // refused even on shared notes. Root and the system have no default, so for `notes` leaving
    // the key out is invalid, null is forbidden and a text is stored as given. On `snotes` root
    // may leave it out or send null, and both store no organization.
    const OrgCase cases[] = {
        {"member, no org", ann_actor, "notes", std::nullopt, "A", std::nullopt, ""},
        {"member, own org", ann_actor, "notes", Json("A"), "A", std::nullopt, ""},
        {"member, other org", ann_actor, "notes", Json("B"), none, ErrorKind::forbidden, choose},
        {"member, number", ann_actor, "notes", Json(5), none, ErrorKind::forbidden, choose},
        {"member, null", ann_actor, "notes", Json(nullptr), none, ErrorKind::forbidden, choose},
        {"member, shared, null", ann_actor, "snotes", Json(nullptr), none, ErrorKind::forbidden, choose},
        {"root, no org", root_actor, "notes", std::nullopt, none, ErrorKind::invalid, "no organization selected"},
        {"root, null", root_actor, "notes", Json(nullptr), none, ErrorKind::forbidden, choose},
        {"root, any text", root_actor, "notes", Json("Z"), "Z", std::nullopt, ""},
        {"root, shared, no org", root_actor, "snotes", std::nullopt, none, std::nullopt, ""},
        {"root, shared, null", root_actor, "snotes", Json(nullptr), none, std::nullopt, ""},
        {"system, no org", system_a, "notes", std::nullopt, none, ErrorKind::invalid, "no organization selected"},
        {"system, null", system_a, "notes", Json(nullptr), none, ErrorKind::forbidden, choose},
        {"system, a text", system_a, "notes", Json("A"), "A", std::nullopt, ""},
    };
    for (const OrgCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json body = {{"title", "t"}};
        if (c.org) body["org"] = *c.org;
        k.log->clear();
        auto r = create_doc(k.as(c.actor()), c.resource, body);
        if (c.kind) {
            EXPECT_TRUE(is_error(r, *c.kind, c.message));
            continue;
        }
        ASSERT_TRUE(is_ok(r));
        EXPECT_EQ(r->org, c.stored_org);
        // The organization has a field of its own in the document, so the key must be gone from
        // the data.
        EXPECT_FALSE(r->data.contains("org"));
        EXPECT_EQ(r->created_at, r->updated_at);
        EXPECT_EQ(r->created_by, c.actor().user_id);
        auto stored = load_doc(k.engine(), c.resource, r->id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->org, c.stored_org);
        EXPECT_EQ((*stored)->created_by, c.actor().user_id);
        EXPECT_EQ((*stored)->created_at, r->created_at);
        auto events = k.log->named(std::string(c.resource) + ".created");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].data, (Json{{"id", r->id}}));
        // The event carries the caller's organisation, not the document's.
        EXPECT_EQ(events[0].org, c.actor().org_id);
    }
    // json_type gives SQL NULL for an absent key but the text 'null' for a JSON null, so this also
    // finds an `org` key kept with a null value.
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM docs WHERE kind IN ('notes', 'snotes') AND json_type(data, '$.org') IS NOT NULL"), "0");
    // The one row comes from "system, a text", the table's single stored case by the system actor,
    // which has no user id.
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM docs WHERE kind = 'notes' AND created_by IS NULL"), "1");
}

// Before-create hooks steered by the title, to show that what they leave is what gets checked.
NotesOptions steering_hooks() {
    NotesOptions o;
    o.edit_notes = [](Resource& r) {
        r = on_before_create(std::move(r), [](const Context&, NewDoc& d) -> Result<void> {
            std::string t = d.data.value("title", "");
            if (t == "hook-parent") d.data["parent"] = "nope";
            if (t == "hook-code") d.data["code"] = "c1";
            if (t == "hook-stamp") d.data["stamp"] = "s";
            return {};
        });
    };
    return o;
}

TEST(CreateTest, UniqueFields) {
    NotesKit k = start_notes_kit(steering_hooks());
    Context ann = k.as(ann_actor()), bob = k.as(bob_actor());
    ASSERT_TRUE(is_ok(create_doc(ann, "notes", {{"title", "a"}, {"code", "c1"}, {"serial", "s1"}})));
    EXPECT_TRUE(is_error(create_doc(ann, "notes", {{"title", "b"}, {"code", "c1"}}), ErrorKind::conflict,
                         "a note with this code already exists"));
    // ann's code is free for bob, but her serial is refused to him below: the two fields are
    // unique over different scopes.
    EXPECT_TRUE(is_ok(create_doc(bob, "notes", {{"title", "b"}, {"code", "c1"}})));
    EXPECT_TRUE(is_error(create_doc(bob, "notes", {{"title", "c"}, {"serial", "s1"}}), ErrorKind::conflict,
                         "a note with this serial already exists"));
    // A missing code is no value and cannot clash, however many notes lack one; the null below
    // counts the same.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_ok(create_doc(ann, "notes", {{"title", "no code"}})));
    EXPECT_TRUE(is_ok(create_doc(ann, "notes", {{"title", "null code"}, {"code", nullptr}})));
    // Checked on the document as the hooks left it.
    k.log->clear();
    // The body carries no code. The hook adds c1, which ann has used already, so the uniqueness
    // check must run after the hooks to see it.
    EXPECT_TRUE(is_error(create_doc(ann, "notes", {{"title", "hook-code"}}), ErrorKind::conflict,
                         "a note with this code already exists"));
    EXPECT_TRUE(k.log->events.empty());
    // One by ann and one by bob with c1, three without a code and one with null make 6; the three
    // refused creates add nothing.
    EXPECT_EQ(k.count("notes"), 6);
}

TEST(CreateTest, EightThreadsOneUniqueValue) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    // Eight threads count in these, hence the atomics. `other` catches a different failure, such
    // as a lock error passed on to the caller.
    std::atomic<int> stored{0}, conflicts{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto r = create_doc(ann, "notes", {{"title", "t"}, {"code", "c9"}});
            if (r) ++stored;
            else if (r.error().kind == ErrorKind::conflict && r.error().message == "a note with this code already exists")
                ++conflicts;
            else ++other;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(conflicts.load(), 7);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(k.scalar("SELECT COUNT(*) FROM docs WHERE kind = 'notes' AND json_extract(data, '$.code') = 'c9'"), "1");
}

TEST(CreateTest, References) {
    NotesKit k = start_notes_kit(steering_hooks());
    Context ann = k.as(ann_actor());
    auto bobs = create_doc(k.as(bob_actor()), "notes", {{"title", "b"}});
    // Placed in ann's organization, so the sensitivity of 20, above the 10 she may set, is what
    // keeps it from her.
    auto secret = create_doc(k.as(root_actor()), "notes", {{"title", "s"}, {"sensitivity", 20}, {"org", "A"}});
    auto own = create_doc(ann, "notes", {{"title", "mine"}});
    ASSERT_TRUE(is_ok(bobs) && is_ok(secret) && is_ok(own));
    std::int64_t before = k.count("notes");
    // A missing note, bob's note and one above her clearance give the same words, so the answer
    // does not tell whether a hidden note exists.
    for (const std::string& id : {std::string("nope"), bobs->id, secret->id}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(is_error(create_doc(ann, "notes", {{"title", "c"}, {"parent", id}}), ErrorKind::invalid,
                             "parent: there is no note with id " + id));
    }
    // The body names no parent; the hook puts in "nope", which shows that references are checked
    // after the hooks.
    EXPECT_TRUE(is_error(create_doc(ann, "notes", {{"title", "hook-parent"}}), ErrorKind::invalid,
                         "parent: there is no note with id nope"));
    EXPECT_EQ(k.count("notes"), before);
    auto child = create_doc(ann, "notes", {{"title", "c"}, {"parent", own->id}});
    ASSERT_TRUE(is_ok(child));
    EXPECT_EQ(child->data.at("parent"), own->id);
    // Undeclared keys that a hook adds are stored as they are.
    auto stamped = create_doc(ann, "notes", {{"title", "hook-stamp"}});
    ASSERT_TRUE(is_ok(stamped));
    auto row = load_doc(k.engine(), "notes", stamped->id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->data.at("stamp"), "s");
}

TEST(CreateTest, ABrokenReferenceReadIsNotBadInput) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    auto parent = create_doc(ann, "notes", {{"title", "p"}});
    ASSERT_TRUE(is_ok(parent));
    // 'x' is not JSON, so reading the parent now fails instead of finding nothing. The two must
    // give different answers: a failed read is internal, a missing id is the caller's mistake.
    ASSERT_TRUE(db_run_statement(*k.engine().db, "UPDATE docs SET data = 'x' WHERE id = ?1", {parent->id}));
    std::int64_t before = k.count("notes"), history = k.count("history");
    StderrCapture err;
    auto r = create_doc(ann, "notes", {{"title", "c"}, {"parent", parent->id}});
    std::string printed = err.text();
    EXPECT_TRUE(is_error(r, ErrorKind::internal, "internal error"));
    EXPECT_NE(printed.find("internal error: "), std::string::npos) << printed;
    EXPECT_EQ(k.count("notes"), before);
    EXPECT_EQ(k.count("history"), history);
    EXPECT_TRUE(is_error(create_doc(ann, "notes", {{"title", "c"}, {"parent", "no-such-note"}}), ErrorKind::invalid,
                         "parent: there is no note with id no-such-note"));
}

TEST(CreateHistoryTest, RecordsOfCreateUpdateDelete) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "a"}, {"code", "c"}});
    ASSERT_TRUE(is_ok(note));
    auto rows = db_query_rows(*k.engine().db,
                              "select org, created_by, data from docs where kind = 'history' and "
                              "json_extract(data, '$.ref') = ?1",
                              {note->id});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(std::get<std::string>((*rows)[0][0]), "A");
    EXPECT_EQ(std::get<std::string>((*rows)[0][1]), "u-ann");
    Json h = Json::parse(std::get<std::string>((*rows)[0][2]));
    ASSERT_TRUE(h.contains("at"));
    std::string at = h.at("at");
    // Comparing the whole text pins the set of keys, their order and the absence of spaces;
    // `changed` names the two fields the body had.
    EXPECT_EQ(std::get<std::string>((*rows)[0][2]),
              R"({"action":"create","actor":"ann@example.com","at":")" + at +
                  R"(","changed":["code","title"],"ref":")" + note->id + R"(","resource":"notes"})");
    // The comparison above would accept any text as the time, because it was taken from the same
    // record; this pins at least its length.
    EXPECT_EQ(at.size(), 24u);

    auto history = [&](const std::string& action) {
        auto docs = db_query_docs(*k.engine().db,
                                  "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = "
                                  "'history' AND json_extract(data, '$.action') = ?1 ORDER BY rowid",
                                  {action});
        // ASSERT_TRUE would need a bare return, which a lambda that returns a value does not
        // allow.
        EXPECT_TRUE(docs);
        return docs ? *docs : std::vector<Document>{};
    };
    // A null takes the key out of the document. This note had no body, yet `body` is listed as
    // changed below: the list follows the keys sent, not the values that differ.
    auto changed = update_doc(ann, "notes", note->id, {{"body", nullptr}, {"title", "b"}});
    ASSERT_TRUE(is_ok(changed));
    EXPECT_FALSE(changed->data.contains("body"));
    auto updates = history("update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].data.at("changed"), (Json{"body", "title"}));
    EXPECT_EQ(updates[0].data.at("ref"), note->id);

    k.log->clear();
    // Without the pause both updates could fall in the same millisecond and the comparison below
    // would fail by chance.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // times have millisecond steps
    // An update with nothing in it still counts as one: it moves `updated_at`, leaves a record
    // with an empty list and sends one event.
    auto empty = update_doc(ann, "notes", note->id, Json::object());
    ASSERT_TRUE(is_ok(empty));
    EXPECT_GT(empty->updated_at, changed->updated_at);
    EXPECT_EQ(history("update").back().data.at("changed"), Json::array());
    EXPECT_EQ(k.log->named("notes.updated").size(), 1u);

    ASSERT_TRUE(is_ok(delete_doc(ann, "notes", note->id)));
    auto deletes = history("delete");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].data.at("changed"), Json::array());
    EXPECT_EQ(deletes[0].data.at("ref"), note->id);
    EXPECT_EQ(deletes[0].org, "A");

    // A resource without history, and a resource named "history", leave none.
    std::int64_t before = k.count("history");
    auto quiet = create_doc(k.as(root_actor()), "quiet", {{"title", "q"}});
    ASSERT_TRUE(is_ok(quiet));
    ASSERT_TRUE(is_ok(update_doc(k.as(root_actor()), "quiet", quiet->id, {{"title", "r"}})));
    ASSERT_TRUE(is_ok(delete_doc(k.as(root_actor()), "quiet", quiet->id)));
    Resource named_history = new_resource("history", "history record", "History");
    record_history(ann, "create", named_history, *quiet, {"title"});
    EXPECT_EQ(k.count("history"), before);
}

// The change and its history record commit together: when the record cannot be written, the create,
// the update and the delete each fail and leave nothing changed, and no event is sent.
TEST(CreateHistoryTest, AFailingHistoryWriteFailsTheChangeAndKeepsNothing) {
    NotesKit k = start_notes_kit();
    Context ann = k.as(ann_actor());
    auto kept = create_doc(ann, "notes", {{"title", "kept"}});
    ASSERT_TRUE(is_ok(kept));
    // Taken after `kept` is stored, because that create adds a note, a record and an event of its
    // own.
    std::int64_t history = k.count("history");
    std::int64_t notes = k.count("notes");
    std::size_t created_events = k.log->named("notes.created").size();
    // The trigger aborts inserts of kind 'history' and lets other writes to `docs` through, so the
    // note's own write can succeed and the record is what fails.
    ASSERT_TRUE(db_run_statement(*k.engine().db,
                                 "CREATE TRIGGER no_history BEFORE INSERT ON docs WHEN NEW.kind = 'history' BEGIN SELECT "
                                 "RAISE(ABORT, 'no history'); END",
                                 {}));
    StderrCapture err;
    EXPECT_TRUE(is_error(create_doc(ann, "notes", {{"title", "a"}}), ErrorKind::internal, "internal error"));
    EXPECT_TRUE(is_error(update_doc(ann, "notes", kept->id, {{"title", "b"}}), ErrorKind::internal, "internal error"));
    EXPECT_TRUE(is_error(delete_doc(ann, "notes", kept->id), ErrorKind::internal, "internal error"));
    std::string printed = err.text();
    std::size_t lines = 0;
    // Restarting the search one character past the last match counts each line once; it ends when
    // find gives npos.
    for (std::size_t at = 0; (at = printed.find("could not record history: internal error\n", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 3u) << printed;
    EXPECT_EQ(k.count("history"), history);
    EXPECT_EQ(k.count("notes"), notes);
    auto stored = load_doc(k.engine(), "notes", kept->id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->data, kept->data);
    // The time of the failed update must be undone too, not just its title.
    EXPECT_EQ((*stored)->updated_at, kept->updated_at);
    EXPECT_EQ(k.log->named("notes.created").size(), created_events);
    EXPECT_EQ(k.log->named("notes.updated").size(), 0u);
    EXPECT_EQ(k.log->named("notes.deleted").size(), 0u);

    // With history writable again, each change leaves exactly one record.
    ASSERT_TRUE(db_run_statement(*k.engine().db, "DROP TRIGGER no_history", {}));
    ASSERT_TRUE(is_ok(update_doc(ann, "notes", kept->id, {{"title", "b"}})));
    ASSERT_TRUE(is_ok(delete_doc(ann, "notes", kept->id)));
    // One for the update and one for the delete. The failed attempts are not written later, or
    // this would be higher.
    EXPECT_EQ(k.count("history"), history + 2);
}

}  // namespace
