/*
 * Runs create, update and delete on a notes resource and checks the hook lists before and after
 * each of them. The hooks, some added by the resource itself and some by an extension, write their
 * names into one shared Trace, and the tests empty it between operations so that each check sees
 * the calls of one operation. Naming a list in fail_in makes its second hook refuse; row counts
 * and the event log then show what was kept. The last test uses a hook that writes another
 * document, to see whose rights apply.
 */
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "tests/kernel/engine/notes_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

struct Trace {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::string fail_in;  // the list whose h2 refuses
    Result<void> call(const std::string& list, const std::string& hook) {
        std::lock_guard<std::mutex> g(mutex);
        // Recorded before the refusal below, so a hook that fails still shows up in the trace.
        calls.push_back(list + ":" + hook);
        if (hook == "h2" && list == fail_in) return conflict("h2 says no");
        return {};
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(mutex);
        // Hands over the recorded calls and leaves the list empty in one step, under the same lock
        // that the hooks use.
        return std::exchange(calls, {});
    }
};

// Adds one hook named `hook` to each of the six lists.
void add_traced(Resource& r, const std::shared_ptr<Trace>& t, const std::string& hook) {
    // The lambdas keep their own copies of the shared pointer and the name, because they outlive
    // this call and both parameters are references.
    r.before_create.push_back([t, hook](const Context&, NewDoc&) { return t->call("before_create", hook); });
    r.after_create.push_back([t, hook](const Context&, const Document&) { return t->call("after_create", hook); });
    r.before_update.push_back(
        [t, hook](const Context&, const Document&, Json&) { return t->call("before_update", hook); });
    r.after_update.push_back([t, hook](const Context&, const Document&) { return t->call("after_update", hook); });
    r.before_delete.push_back([t, hook](const Context&, const Document&) { return t->call("before_delete", hook); });
    r.after_delete.push_back([t, hook](const Context&, const Document&) { return t->call("after_delete", hook); });
}

NotesOptions traced(const std::shared_ptr<Trace>& t) {
    NotesOptions o;
    o.edit_notes = [t](Resource& r) {
        add_traced(r, t, "h1");
        add_traced(r, t, "h2");
    };
    // The extension is registered through the registry, not in the resource's own definition, and
    // its hook must run after h1 and h2.
    o.more = [t](Registry& reg) { extend_resource(reg, "notes", [t](Resource& r) { add_traced(r, t, "e1"); }); };
    return o;
}

std::vector<std::string> three(const std::string& list) { return {list + ":h1", list + ":h2", list + ":e1"}; }

TEST(DocHooksTest, OwnHooksThenExtensionsInEveryList) {
    auto t = std::make_shared<Trace>();
    NotesKit k = start_notes_kit(traced(t));
    Context ann = k.as(ann_actor());
    auto note = create_doc(ann, "notes", {{"title", "a"}});
    ASSERT_TRUE(is_ok(note));
    std::vector<std::string> want = three("before_create");
    for (auto& s : three("after_create")) want.push_back(s);
    EXPECT_EQ(t->take(), want);
    ASSERT_TRUE(is_ok(update_doc(ann, "notes", note->id, {{"title", "b"}})));
    want = three("before_update");
    for (auto& s : three("after_update")) want.push_back(s);
    EXPECT_EQ(t->take(), want);
    ASSERT_TRUE(is_ok(delete_doc(ann, "notes", note->id)));
    want = three("before_delete");
    for (auto& s : three("after_delete")) want.push_back(s);
    EXPECT_EQ(t->take(), want);
}

TEST(DocHooksTest, TheFirstErrorStopsItsList) {
    auto t = std::make_shared<Trace>();
    NotesKit k = start_notes_kit(traced(t));
    Context ann = k.as(ann_actor());
    const std::vector<std::string> stop = {"h1", "h2"};
    for (const char* list : {"before_create", "after_create", "before_update", "after_update", "before_delete",
                             "after_delete"}) {
        SCOPED_TRACE(list);
        // The previous round left fail_in set; without this reset, the setup note of a later round
        // could be refused by "before_create" or "after_create".
        t->fail_in = "";
        auto note = create_doc(ann, "notes", {{"title", "a"}});
        ASSERT_TRUE(is_ok(note));
        // Drops the calls and events of the setup note, so that what follows belongs to the
        // refused operation alone.
        t->take();
        k.log->clear();
        t->fail_in = list;
        std::string l = list;
        Result<void> r;
        // Counted after the setup note exists, so any difference below comes from the refused
        // operation.
        std::int64_t notes_before = k.count("notes"), history_before = k.count("history");
        if (l.ends_with("create")) {
            auto c = create_doc(ann, "notes", {{"title", "b"}});
            // Brings the three operations to one result type, so a single check serves them all.
            r = c ? Result<void>() : Result<void>(c.error());
        } else if (l.ends_with("update")) {
            auto u = update_doc(ann, "notes", note->id, {{"title", "changed"}});
            r = u ? Result<void>() : Result<void>(u.error());
        } else {
            r = delete_doc(ann, "notes", note->id);
        }
        EXPECT_TRUE(is_error(r, ErrorKind::conflict, "h2 says no"));
        auto calls = t->take();
        // For an "after" list the three "before" calls come first, five in all, so only the last
        // two are compared. Had e1 run as well, they would be h2 and e1.
        std::vector<std::string> tail(calls.end() - 2, calls.end());
        EXPECT_EQ(tail, (std::vector<std::string>{l + ":h1", l + ":h2"}));
        // No event is sent after a refusal, not even when an "after" hook refuses and the change
        // itself stays.
        EXPECT_TRUE(k.log->events.empty());
        bool after = l.starts_with("after");
        // Must be tested before the next branch, since "after_create" also ends with "create".
        if (l == "after_create") {
            // The note and its history stay; the later hooks did not run.
            EXPECT_EQ(k.count("notes"), notes_before + 1);
            EXPECT_EQ(k.count("history"), history_before + 1);
        } else if (l.ends_with("create")) {
            EXPECT_EQ(k.count("notes"), notes_before);
            EXPECT_EQ(k.count("history"), history_before);
        } else if (l.ends_with("update")) {
            // An "after" hook refuses too late to undo the write: the new title and one more
            // history row remain. A "before" hook leaves both as they were.
            EXPECT_EQ(doc_str(**load_doc(k.engine(), "notes", note->id), "title"), after ? "changed" : "a");
            EXPECT_EQ(k.count("history"), history_before + (after ? 1 : 0));
        } else {
            EXPECT_EQ(load_doc(k.engine(), "notes", note->id)->has_value(), !after);
            EXPECT_EQ(k.count("history"), history_before + (after ? 1 : 0));
        }
    }
}

TEST(DocHooksTest, HooksCallTheEngineWithTheCallersRights) {
    NotesOptions o;
    o.edit_notes = [](Resource& r) {
        r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& d) -> Result<void> {
            // Acts only on the marked title, so other notes pass through unchanged.
            if (d.data.value("title", "") != "make-global") return {};
            // Uses the caller's own context, so the inner create is checked against the caller's
            // rights and its error becomes the error of the outer create.
            auto g = create_doc(ctx, "gnotes", {{"title", "g"}});
            if (!g) return g.error();
            // The hook may change the new document before it is saved; the id placed here lets the
            // test find the global note afterwards.
            d.data["body"] = g->id;
            return {};
        });
    };
    NotesKit k = start_notes_kit(o);
    EXPECT_TRUE(is_error(create_doc(k.as(ann_actor()), "notes", {{"title", "make-global"}}), ErrorKind::forbidden,
                         "only a system administrator can change Global notes"));
    // Counts cannot be negative, so a sum of 0 means neither document was stored.
    EXPECT_EQ(k.count("notes") + k.count("gnotes"), 0);
    auto made = create_doc(k.as(root_actor()), "notes", {{"title", "make-global"}, {"org", "A"}});
    ASSERT_TRUE(is_ok(made));
    EXPECT_EQ(k.count("notes"), 1);
    EXPECT_EQ(k.count("gnotes"), 1);
    EXPECT_TRUE(load_doc(k.engine(), "gnotes", made->data.at("body").get<std::string>())->has_value());
}

}  // namespace
