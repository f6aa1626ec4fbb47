/*
 * Sets up what the reading and listing tests share: an engine with a set of small resources, rows
 * put straight into its database, and the actors that read them. start_list_kit hands
 * register_list_resources to the test kit, which yields the engine that ListKit::put then writes
 * to. Actors are plain values and need no user row here; a test pairs one with the engine through
 * ListKit::as. A failed insert ends the whole process, so put returns an id or does not return.
 */
#include "tests/kernel/engine/list_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/db/database.h"

namespace vuo::list_testing {

namespace {

// Takes the resource by value and returns it, so it can wrap the nested builder calls below.
Resource scoped(Resource r, ResourceScope scope) {
    r.scope = scope;
    return r;
}

}  // namespace

void register_list_resources(Registry& reg) {
    // recipe carries both the search flag and the kept-on-server mark, which lets the tests show
    // that the mark wins and its text is not searched.
    std::vector<Field> note_fields{searched(text_field("name")),
                                   text_field("state"),
                                   int_field("n"),
                                   float_field("score"),
                                   bool_field("done"),
                                   tags_field("tags"),
                                   secret_field("pw"),
                                   searched(kept_on_server(long_field("recipe"))),
                                   kept_on_server(tags_field("artifact")),
                                   int_field("sensitivity"),
                                   json_field("cfg"),
                                   geo_field("shape")};
    add_resource(reg, resource_fields(new_resource("notes", "note", "Notes"), note_fields));
    add_resource(reg, scoped(resource_fields(new_resource("snotes", "shared note", "Shared notes"), {text_field("name")}),
                             ResourceScope::shared));
    add_resource(reg, scoped(resource_fields(new_resource("gnotes", "global note", "Global notes"), {text_field("name")}),
                             ResourceScope::global));
    Resource vault = resource_fields(new_resource("vault", "vault entry", "Vault"), {text_field("name")});
    // Set on the value itself, so it has to happen before the resource is added.
    vault.superadmin_only = true;
    add_resource(reg, vault);
    add_resource(reg, owner_field(resource_fields(new_resource("tasks", "task", "Tasks"), {text_field("user")}), "user"));
    add_resource(reg, resource_sharing(resource_fields(new_resource("boards", "board", "Boards"),
                                                       {text_field("sharing"), tags_field("shared_with")}),
                                       "sharing", "private", "shared_with"));
    add_resource(reg, resource_parent(resource_fields(new_resource("cards", "card", "Cards"), {text_field("board")}),
                                      "board", "boards"));
    add_resource(reg, resource_read_permission(
                          resource_fields(new_resource("comments", "comment", "Comments"), {text_field("name")}),
                          "boards:read"));
    add_resource(reg, resource_fields(new_resource("counters", "counter", "Counters"), {int_field("n")}));
    // With no search flag on a field, a search here falls back to text fields. body is found that
    // way and draft, kept on the server, is not.
    add_resource(reg, resource_fields(new_resource("memos", "memo", "Memos"),
                                      {text_field("body"), kept_on_server(long_field("draft")), int_field("n")}));
    // A jobs resource that is already registered is left as it is; adding a second one under the
    // same name is avoided.
    if (!reg.resource("jobs")) {
        add_resource(reg, resource_fields(new_resource("jobs", "job", "Jobs"), {text_field("kind"), text_field("status")}));
    }
}

std::string ListKit::put(const std::string& kind, const std::optional<std::string>& org, const Json& data,
                         const std::optional<std::string>& created_by, const std::optional<std::string>& at) const {
    auto doc = insert_doc_row(*kit.engine, kind, org, data, created_by);
    if (!doc) {
        // put returns a bare id and has no way to report an error, so the message goes to stderr
        // before the process stops.
        std::fprintf(stderr, "insert failed: %s\n", doc.error().message.c_str());
        std::abort();
    }
    if (at) {
        // Changes the two times after the insert and leaves the row's place in the table alone.
        // Rows given the same time can therefore still be told apart by the order they were
        // written in.
        auto r = db_run_statement(*kit.engine->db, "UPDATE docs SET created_at = ?1, updated_at = ?1 WHERE id = ?2",
                                  {*at, doc->id});
        if (!r) std::abort();
    }
    return doc->id;
}

ListKit start_list_kit() { return ListKit{start_test_kit(register_list_resources)}; }

Actor person(const std::string& user, const std::optional<std::string>& org, std::vector<std::string> patterns,
             std::int64_t clearance) {
    // Only these fields are set. The superadmin flag keeps its default, so a pattern of "*" alone
    // does not make a superadmin.
    Actor a;
    a.name = user + "@test";
    a.user_id = user;
    a.org_id = org;
    a.permissions = std::move(patterns);
    a.clearance = clearance;
    return a;
}

Actor superadmin() {
    // Has the "*" pattern, a clearance of 1000 and, set apart from both, the flag that
    // superadmin-only resources ask for.
    Actor a = person("u-root", std::nullopt, {"*"}, 1000);
    a.superadmin = true;
    return a;
}

Actor anonymous() { return Actor{}; }

// Keeps the order of the documents, so a comparison with the result checks the sorting and not
// just the set of rows.
std::vector<std::string> ids_of(const std::vector<Document>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.id);
    return out;
}

}  // namespace vuo::list_testing
