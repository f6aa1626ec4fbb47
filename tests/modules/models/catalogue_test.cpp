// The built-in kinds in a real data folder: the install at every open, its repairs, and the refusals of
// people's writes.
#include <gtest/gtest.h>

#include <map>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/params.h"

namespace vuo {
namespace {

// Checks the catalogue of built-in model kinds as it lies in the database: what the first open
// installs, what a later open repairs, and which writes are refused even to an admin. Expected
// values come from builtin_architectures(); stored ones are read as documents, or with plain SQL
// where a JSON type or a timestamp matters. Edits go straight into the docs table, and opening a
// second engine on the same folder then sets off the repair. The helpers throw on database errors,
// so a failed query cannot pass for an empty result.
Document catalogue_kind(const EngineHandle& engine, const std::string& name) {
    auto found = find_docs_by_field(*engine, "architectures", "name", Json(name), 1);
    if (!found || found->empty()) throw std::runtime_error("no architecture " + name);
    return found->front();
}

std::vector<SqlRow> catalogue_rows(const EngineHandle& engine, const std::string& sql) {
    auto rows = db_query_rows(*engine->db, sql, {});
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
}

// Gives an empty text for NULL or a number instead of throwing, so a comparison with an expected
// word simply fails. A column out of range still throws.
std::string catalogue_text(const SqlRow& row, std::size_t column) {
    const auto* text = std::get_if<std::string>(&row.at(column));
    return text ? *text : "";
}

// Writes past update_doc, which refuses changes to this kind, as the last test shows. The row's
// updated_at changes only if the statement sets it.
void catalogue_edit(const EngineHandle& engine, const std::string& sql) {
    auto r = db_run_statement(*engine->db, sql, {});
    if (!r) throw std::runtime_error(r.error().message);
}

TEST(ModelsCatalogueTest, FirstOpenStoresTheNineKindsAsTheTableHoldsThem) {
    TestKit kit = start_test_kit();
    auto rows = catalogue_rows(kit.engine,
                               "SELECT json_extract(data,'$.name'), json_extract(data,'$.builtin'), org FROM docs "
                               "WHERE kind='architectures' ORDER BY json_extract(data,'$.name')");
    std::vector<std::string> names;
    for (const SqlRow& row : rows) {
        names.push_back(catalogue_text(row, 0));
        // SQLite has no boolean type, so json_extract returns a JSON true as the integer 1.
        EXPECT_EQ(std::get<std::int64_t>(row.at(1)), 1);
        // A built-in kind belongs to no organisation; NULL and an empty text both count as none.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(row.at(2)) || catalogue_text(row, 2).empty());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"image_onnx", "kmeans", "linear", "logistic", "model_file", "nearest",
                                               "pixel_classifier", "remote", "rules"}));
    for (const ArchitectureRecord& record : builtin_architectures()) {
        Document stored = catalogue_kind(kit.engine, record.name);
        EXPECT_EQ(stored.data["title"], record.title);
        EXPECT_EQ(stored.data["task"], record.task);
        EXPECT_EQ(stored.data["description"], record.description);
        EXPECT_EQ(stored.data["needs_target"], record.needs_target);
        EXPECT_EQ(stored.data["trainable"], record.trainable);
        // Compared as text because Json equality treats 1 and 1.0 as the same number, while their
        // dumps differ.
        EXPECT_EQ(stored.data["param_schema"].dump(), record.param_schema.dump()) << record.name;
    }
    // The number forms survive the database: integer, then real, as the table writes them.
    auto forms = catalogue_rows(kit.engine,
                                "SELECT json_type(data,'$.param_schema[0].min'), json_type(data,'$.param_schema[1].min'), "
                                "json_type(data,'$.param_schema[1].max') FROM docs WHERE kind='architectures' AND "
                                "json_extract(data,'$.name')='kmeans'");
    // The query must find exactly one kmeans row before its columns are read. Its first parameter
    // has an integer bound, its second has real ones.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(catalogue_text(forms[0], 0), "integer");
    EXPECT_EQ(catalogue_text(forms[0], 1), "real");
    EXPECT_EQ(catalogue_text(forms[0], 2), "real");
}

TEST(ModelsCatalogueTest, LaterOpensWriteNothingAndRepairOnlyChangedSchemas) {
    TestKit kit = start_test_kit();
    // The newest timestamp shows whether any row was rewritten, the count whether any was added.
    const std::string last_write = "SELECT max(updated_at), count(*) FROM docs WHERE kind='architectures'";
    const std::string before = catalogue_text(catalogue_rows(kit.engine, last_write)[0], 0);

    // Opens another engine on the kit's folder and lets it go at the end of the call. The kit's
    // own engine stays open and is used afterwards to read what the other one wrote.
    auto reopen = [&] {
        auto again = open_kit_engine(test_config(kit.folder));
        if (!again) throw std::runtime_error(again.error().message);
    };
    // Nothing has been edited yet, so this open must leave the newest timestamp and the nine rows
    // as they are.
    reopen();
    auto after = catalogue_rows(kit.engine, last_write)[0];
    EXPECT_EQ(catalogue_text(after, 0), before);
    EXPECT_EQ(std::get<std::int64_t>(after.at(1)), 9);

    // A person's edits: linear loses its schema and gets a title; kmeans' float bound becomes an integer;
    // logistic's description is changed alone.
    catalogue_edit(kit.engine,
                   "UPDATE docs SET data=json_set(data,'$.param_schema',json('null'),'$.title','Mine') WHERE "
                   "kind='architectures' AND json_extract(data,'$.name')='linear'");
    // An integer 1 in place of the real 1.0 is equal in value, so this edit is noticed only if the
    // form of the number is compared as well.
    catalogue_edit(kit.engine,
                   "UPDATE docs SET data=json_set(data,'$.param_schema[1].min',1) WHERE kind='architectures' AND "
                   "json_extract(data,'$.name')='kmeans'");
    catalogue_edit(kit.engine,
                   "UPDATE docs SET data=json_set(data,'$.description','Own words') WHERE kind='architectures' AND "
                   "json_extract(data,'$.name')='logistic'");
    // Here the schema is missing altogether, while linear's is set to null; both must be restored.
    catalogue_edit(kit.engine,
                   "UPDATE docs SET data=json_remove(data,'$.param_schema') WHERE kind='architectures' AND "
                   "json_extract(data,'$.name')='remote'");
    // A later copy of a built-in name and a kind of someone's own are never looked at.
    catalogue_edit(kit.engine,
                   "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES ('later-nearest', "
                   "'architectures', NULL, '{\"name\":\"nearest\",\"param_schema\":null}', '2999-01-01T00:00:00.000Z', "
                   "'2999-01-01T00:00:00.000Z', NULL), ('own-kind', 'architectures', NULL, '{\"name\":\"own\"}', "
                   "'2000-01-01T00:00:00.000Z', '2000-01-01T00:00:00.000Z', NULL)");
    // Taken after the insert, when two rows bear the name nearest. The lookup asks for one match,
    // and the same lookup is repeated after the reopen.
    const std::string untouched_at = catalogue_kind(kit.engine, "nearest").updated_at;
    reopen();
    // Sorted by id, later-nearest comes first and own-kind second. The null schema of the first is
    // the same damage that gets linear repaired, yet here it must stay, along with both
    // timestamps.
    auto copies = catalogue_rows(kit.engine,
                                 "SELECT json_type(data,'$.param_schema'), updated_at FROM docs WHERE id IN "
                                 "('later-nearest','own-kind') ORDER BY id");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(catalogue_text(copies[0], 0), "null");
    EXPECT_EQ(catalogue_text(copies[0], 1), "2999-01-01T00:00:00.000Z");
    EXPECT_EQ(catalogue_text(copies[1], 1), "2000-01-01T00:00:00.000Z");

    // Indexed by name so that a repaired kind can be compared with its record in the table.
    std::map<std::string, ArchitectureRecord> table;
    for (ArchitectureRecord& record : builtin_architectures()) table[record.name] = record;
    Document linear = catalogue_kind(kit.engine, "linear");
    EXPECT_EQ(linear.data["param_schema"].dump(), table["linear"].param_schema.dump());
    // The repair restores the schema without taking back the edited title in the same row.
    EXPECT_EQ(linear.data["title"], "Mine");
    Document kmeans = catalogue_kind(kit.engine, "kmeans");
    // The dump tells 1.0 from the integer 1 written above; comparing numbers would accept either.
    EXPECT_EQ(kmeans.data["param_schema"][1]["min"].dump(), "1.0");
    EXPECT_EQ(catalogue_kind(kit.engine, "remote").data["param_schema"].dump(), table["remote"].param_schema.dump());
    // A description is put back only together with a changed schema.
    EXPECT_EQ(catalogue_kind(kit.engine, "logistic").data["description"], "Own words");
    EXPECT_EQ(catalogue_kind(kit.engine, "nearest").updated_at, untouched_at);
}

TEST(ModelsCatalogueTest, PeopleCannotWriteTheCatalogue) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // The id of an existing kind is used below, so that the refusals to change and delete it
    // cannot come from a missing document.
    Document linear = catalogue_kind(kit.engine, "linear");

    // Even an admin is refused, and the message names the attempted act: created, changed or
    // deleted.
    auto made = create_doc(admin, "architectures", Json{{"name", "x"}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(made.error().message, "Model architectures cannot be created this way");
    auto changed = update_doc(admin, "architectures", linear.id, Json{{"title", "x"}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "Model architectures cannot be changed this way");
    auto gone = delete_doc(admin, "architectures", linear.id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Model architectures cannot be deleted this way");

    // Viewers read the catalogue, sorted by name.
    Context viewer = kit_user_context(kit, {"viewer"});
    // The query is left at its defaults, so the order by name and room for nine items on one page
    // come from the listing itself. The first and last names match the sorted list in the first
    // test.
    auto page = list_docs(viewer, "architectures", ListQuery{});
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->items.size(), 9u);
    EXPECT_EQ(page->items.front().data["name"], "image_onnx");
    EXPECT_EQ(page->items.back().data["name"], "rules");
}

}  // namespace
}  // namespace vuo
