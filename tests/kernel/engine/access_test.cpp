/*
 * Checks who may see or change what: permission patterns first, then the order of the checks in
 * get_doc, extra read permissions, clearance levels, and finally how a document is shown to a
 * caller. Most tests build an actor, run one access function in that actor's context and compare a
 * short text made by outcome(), so both the kind of error and its exact wording are pinned. The
 * resources used, such as notes, vault and comments, come from the shared list fixture.
 */
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "tests/kernel/engine/list_fixture.h"

namespace vuo {
namespace {

using namespace list_testing;

// Flattens a result to "ok" or to its error code, a space and the message. The value is dropped,
// so results of different types fit in one table.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : std::string(error_code(r.error().kind)) + " " + r.error().message;
}

// A pattern without an action covers all of its resource's actions, and a star stands for a whole
// part, so "fi*" doesn't match "files:read". Matching goes one way: "sources:read" doesn't satisfy
// a wanted "*:read", because holding one permission isn't holding them all.
TEST(AccessTest, PatternMatchingTable) {
    struct Case {
        const char* pattern;
        const char* wanted;
        bool matches;
    };
    for (auto c : std::initializer_list<Case>{{"*", "users:write", true},
                                              {"*:read", "sources:read", true},
                                              {"sources", "sources:delete", true},
                                              {"sources:*", "sources", true},
                                              {"sources:read", "sources", false},
                                              {"sources:read", "*:read", false},
                                              {"*:read", "*", false},
                                              {"a:b", "a:b:c", false},
                                              {"fi*", "files:read", false},
                                              {"a:b:c", "a:b:c", true}}) {
        EXPECT_EQ(permission_matches(c.pattern, c.wanted), c.matches) << c.pattern << " " << c.wanted;
    }
}

TEST(AccessTest, RequirePermission) {
    auto kit = start_list_kit();
    struct Case {
        const char* name;
        Actor actor;
        std::string want;
    };
    // The system actor must pass even with a pattern that denies everything, so it is let through
    // without regard to its list.
    Actor system_denied = system_actor();
    system_denied.permissions = {"!*"};
    // Has patterns but no user id. The expected answer is unauthorized and not forbidden, which
    // shows that the user is checked before the patterns are.
    Actor no_user = person("x", "A", {"users:*"});
    no_user.user_id.reset();
    // A denial wins wherever it stands in the list, before or after the star, and an empty list
    // grants nothing.
    for (const auto& c : std::vector<Case>{
             {"denial after star", person("u1", "A", {"*", "!notes:read"}), "forbidden you are not allowed to do this (notes:read)"},
             {"denial before star", person("u1", "A", {"!notes:read", "*"}), "forbidden you are not allowed to do this (notes:read)"},
             {"empty list", person("u1", "A", {}), "forbidden you are not allowed to do this (notes:read)"},
             {"other denial", person("u1", "A", {"*", "!notes:write"}), "ok"},
             {"no user", anonymous(), "unauthorized sign in first"},
             {"no user but patterns", no_user, "unauthorized sign in first"},
             {"system", system_denied, "ok"},
         }) {
        EXPECT_EQ(outcome(require_permission(kit.as(c.actor), "notes:read")), c.want) << c.name;
    }
}

// Which error wins matters when several apply. An unknown resource is reported first, and a star
// permission doesn't open a resource kept for system administrators.
TEST(AccessTest, GetDocChecksInOrder) {
    auto kit = start_list_kit();
    std::string a_note = kit.put("notes", "A", {{"name", "a"}});
    std::string b_note = kit.put("notes", "B", {{"name", "b"}});
    std::string vault = kit.put("vault", "A", {{"name", "v"}});
    Actor owner = person("u-ann", "A", {"*"});
    EXPECT_EQ(outcome(get_doc(kit.as(owner), "nope", a_note)), "not_found unknown resource \"nope\"");
    EXPECT_EQ(outcome(get_doc(kit.as(owner), "vault", vault)), "forbidden only a system administrator can use Vault");
    EXPECT_EQ(outcome(get_doc(kit.as(superadmin()), "vault", vault)), "ok");
    // A note of another organisation gives the same answer as an id that doesn't exist, so a
    // caller can't learn that it is there.
    EXPECT_EQ(outcome(get_doc(kit.as(owner), "notes", b_note)), "not_found note not found");
    EXPECT_EQ(outcome(get_doc(kit.as(owner), "notes", "missing")), "not_found note not found");
    EXPECT_EQ(outcome(get_doc(kit.as(anonymous()), "notes", a_note)), "unauthorized sign in first");
    auto doc = get_doc(kit.as(owner), "notes", a_note);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->data, Json({{"name", "a"}}));
    EXPECT_EQ(doc->org, "A");
    // This actor has no permissions at all and still gets the document: load_visible_doc decides
    // on visibility only, so its callers must check permissions themselves.
    auto unlimited = load_visible_doc(kit.as(person("u-x", "A", {})), *kit.engine().registry.resource("notes"), a_note);
    EXPECT_EQ(outcome(unlimited), "ok");
}

// Reading comments needs boards:read as well as comments:read. The message names the one that is
// lacking, and get_doc and list_docs must agree, so that neither is a way around the other.
TEST(AccessTest, ReadPermissionComesOnTop) {
    auto kit = start_list_kit();
    std::string id = kit.put("comments", "A", {{"name", "c"}});
    struct Case {
        std::vector<std::string> patterns;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{{"boards:read"}, "forbidden you are not allowed to do this (comments:read)"},
                                           {{"comments:read"}, "forbidden you are not allowed to do this (boards:read)"},
                                           {{"comments:read", "boards:read"}, "ok"}}) {
        Context ctx = kit.as(person("u-ann", "A", c.patterns));
        EXPECT_EQ(outcome(get_doc(ctx, "comments", id)), c.want);
        EXPECT_EQ(outcome(list_docs(ctx, "comments", ListQuery{})), c.want);
    }
}

TEST(AccessTest, Clearance) {
    auto kit = start_list_kit();
    std::vector<Field> fields{text_field("name"), int_field("sensitivity")};
    Context four = kit.as(person("u-ann", "A", {"*"}, 4));
    EXPECT_EQ(outcome(check_clearance(four, fields, {{"sensitivity", 5}})),
              "forbidden you cannot set a sensitivity above your own clearance");
    // A value equal to the clearance is allowed, since only one above it is refused. Text,
    // fractions, null and an absent field are not compared, so "9" and 5.5 pass here despite a
    // clearance of 4.
    for (const Json& data : {Json{{"sensitivity", 4}}, Json{{"sensitivity", "9"}}, Json{{"sensitivity", 5.5}},
                             Json{{"name", "x"}}, Json::object(), Json{{"sensitivity", nullptr}},
                             Json{{"sensitivity", Json(std::uint64_t{18446744073709551615ull})}}}) {
        EXPECT_EQ(outcome(check_clearance(four, fields, data)), "ok") << data.dump();
    }
    EXPECT_EQ(outcome(check_clearance(kit.as(superadmin()), fields, {{"sensitivity", 5000}})), "ok");
    EXPECT_EQ(outcome(check_clearance(kit.system(), fields, {{"sensitivity", 5000}})), "ok");
    // The same value of 5 passes when the field list has no sensitivity field: the check follows
    // the declared fields, not the keys in the data.
    EXPECT_EQ(outcome(check_clearance(four, {text_field("name")}, {{"sensitivity", 5}})), "ok");
    // A negative clearance is used as it is. If it were raised to 0, setting a sensitivity of 0
    // would be allowed.
    Context negative = kit.as(person("u-x", "A", {"*"}, -3));
    EXPECT_EQ(outcome(check_clearance(negative, fields, {{"sensitivity", 0}})),
              "forbidden you cannot set a sensitivity above your own clearance");
}

TEST(AccessTest, DocJsonMasksSecretsAndKeptValues) {
    auto kit = start_list_kit();
    Context ctx = kit.as(person("u-ann", "A"));
    // Shows the given data as a note and also checks that doc_json worked on a copy, since a mask
    // written into the caller's document could later be saved over the real value.
    auto shown = [&](const Json& data) {
        Document d;
        d.id = "d1";
        d.kind = "notes";
        d.org = "A";
        d.data = data;
        d.created_at = d.updated_at = "2026-01-01T00:00:00.000Z";
        Json j = doc_json(ctx, "notes", d);
        EXPECT_EQ(d.data, data);  // the caller's copy is untouched
        return j;
    };
    // A non-empty text is masked with a fixed string that doesn't give away its length. Empty or
    // non-text values show as null, and an absent field isn't added.
    EXPECT_EQ(shown({{"pw", "abc"}})["pw"], "********");
    EXPECT_EQ(shown({{"pw", ""}})["pw"], nullptr);
    EXPECT_EQ(shown({{"pw", 5}})["pw"], nullptr);
    EXPECT_FALSE(shown({{"name", "x"}}).contains("pw"));
    // The size is that of the value written as JSON: [1,2,3] takes 7 bytes, and "ab" takes 4 with
    // its quotes. A null stays null, so it doesn't look like a kept value.
    EXPECT_EQ(shown({{"artifact", Json::array({1, 2, 3})}})["artifact"], Json({{"bytes", 7}, {"kept_on_server", true}}));
    EXPECT_EQ(shown({{"recipe", "ab"}})["recipe"], Json({{"bytes", 4}, {"kept_on_server", true}}));
    EXPECT_EQ(shown({{"recipe", nullptr}})["recipe"], nullptr);
    Json full = shown({{"name", "x"}});
    // The data's fields sit beside the document's own, with keys sorted, and an unset creator
    // appears as null instead of being left out.
    EXPECT_EQ(full.dump(),
              R"({"created_at":"2026-01-01T00:00:00.000Z","created_by":null,"id":"d1","name":"x","org":"A",)"
              R"("updated_at":"2026-01-01T00:00:00.000Z"})");

    // Masking goes by the fields of the named resource and not by the key: the same "pw" under
    // another kind is shown unchanged.
    Document other;
    other.id = "d2";
    other.kind = "elsewhere";
    other.data = {{"pw", "abc"}};
    EXPECT_EQ(doc_json(ctx, "elsewhere", other)["pw"], "abc");
}

}  // namespace
}  // namespace vuo
