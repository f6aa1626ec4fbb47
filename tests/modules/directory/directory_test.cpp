// The data directory through execute_command and its handler, on files and layers written straight into
// the kit's database.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/directory/directory.h"

using namespace vuo;

namespace {

// While the sources module is not registered, a minimal layer kind.
void minimal_sources(Registry& reg) {
    // A kind that is already registered is kept, so its real definition takes precedence over this
    // small one.
    if (reg.resource("sources")) return;
    add_resource(reg, resource_fields(resource_group(new_resource("sources", "source", "Sources"), "data"),
                                      {text_field("name"), text_field("file"), json_field("meta"), int_field("sensitivity")}));
}

// The kit has to be declared before admin: members are initialised in the order of declaration,
// and admin is built from the kit.
struct DirKit {
    TestKit kit = start_test_kit(minimal_sources);
    Context admin = kit_admin_context(kit);

    // A default argument cannot read a member, so "kit" is a marker that is swapped for the kit's
    // organisation. Passing nullopt stores the row without an organisation. Without a creator, the
    // administrator is used. A failed insert returns an empty id.
    std::string put(const std::string& kind, const Json& data, std::optional<std::string> org = std::string("kit"),
                    std::optional<std::string> by = std::nullopt) {
        if (org && *org == "kit") org = kit.org;
        auto d = insert_doc_row(*kit.engine, kind, org, data, by ? by : admin.actor.user_id);
        EXPECT_TRUE(d);
        return d ? d->id : "";
    }
    // Calls the handler directly, past the argument checks of the command, so tests can hand it
    // values that the command would refuse.
    Json run(const Json& args) {
        auto r = search_directory(admin, args);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : Json();
    }
    // A name that is not text becomes an empty string, which keeps the positions in line with the
    // items.
    std::vector<std::string> names(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& item : answer["items"]) out.push_back(item["name"].is_string() ? item["name"].get<std::string>() : "");
        return out;
    }
};

}  // namespace

TEST(DirectoryTest, TabsCountsAndPaging) {
    DirKit k;
    k.put("files", {{"name", "u"}, {"origin", "upload"}});
    k.put("files", {{"name", "d"}, {"origin", "download"}});
    k.put("files", {{"name", "none"}});
    k.put("files", {{"name", "e"}, {"origin", "export"}});
    k.put("files", {{"name", "m"}, {"origin", "marketplace"}});
    k.put("files", {{"name", "b"}, {"origin", "backup"}});
    k.put("files", {{"name", "s"}, {"origin", "upload"}, {"shared", true}});

    // With no arguments the tab is "uploaded", the limit 25 and the offset 0.
    auto first = execute_command(k.admin, "files.directory", Json::object());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["tab"], "uploaded");
    EXPECT_EQ((*first)["limit"], 25);
    EXPECT_EQ((*first)["offset"], 0);
    EXPECT_EQ((*first)["total"], 4);
    // These counts add up to 8 although only seven files exist, because tabs can overlap: the last
    // file is both an upload and shared.
    EXPECT_EQ((*first)["counts"], (Json{{"uploaded", 4}, {"shared", 2}, {"generated", 1}, {"exports", 1}}));
    EXPECT_EQ(k.run({{"tab", "all"}})["total"], 7);
    // An empty tab counts as one that was not given.
    EXPECT_EQ(k.run({{"tab", ""}})["tab"], "uploaded");

    // Whole numbers are brought into the range 1 to 100: 1000 becomes 100, while 0 and -3 become
    // 1. A fraction or a text is not rounded or converted but gives the default of 25.
    const std::pair<Json, std::int64_t> limits[] = {{1000, 100}, {0, 1}, {-3, 1}, {2.5, 25}, {"7", 25}};
    for (const auto& [asked, used] : limits) EXPECT_EQ(k.run({{"limit", asked}})["limit"], used) << asked;
    EXPECT_EQ(k.run({{"offset", -5}})["offset"], 0);
    // A page past the end is an empty list, not an error, and the total still tells how many files
    // there are.
    Json past = k.run({{"offset", 100}});
    EXPECT_EQ(past["items"], Json::array());
    EXPECT_EQ(past["total"], 4);

    // Tab names must match in case. The handler and the command each refuse a wrong one in their
    // own words, and the command's check comes first.
    auto direct = search_directory(k.admin, {{"tab", "Uploaded"}});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, ErrorKind::invalid);
    EXPECT_EQ(direct.error().message, "unknown tab \"Uploaded\"; use uploaded, shared, generated or exports");
    auto by_command = execute_command(k.admin, "files.directory", {{"tab", "Uploaded"}});
    ASSERT_FALSE(by_command);
    EXPECT_EQ(by_command.error().message,
              "command files.directory: \"tab\": must be one of: uploaded, shared, generated, exports, all");
    // The handler alone would take 2.5 as the default limit, as seen above; through the command it
    // is an error.
    auto fraction = execute_command(k.admin, "files.directory", {{"limit", 2.5}});
    ASSERT_FALSE(fraction);
    EXPECT_EQ(fraction.error().message, "command files.directory: \"limit\": must be a whole number");
}

TEST(DirectoryTest, SearchFiltersAndSorting) {
    DirKit k;
    // The folder holds characters with a special meaning in SQL LIKE patterns. Searching for them
    // must find them literally, so the lookalike folder must not match.
    k.put("files", {{"name", "literal"}, {"folder", "p%_\\q"}});
    k.put("files", {{"name", "lookalike"}, {"folder", "pxyq"}});
    k.put("files", {{"name", "radar"}, {"data_type", "sar"}, {"status", "failed"}});
    k.put("files", {{"name", "Radar2"}, {"data_type", "Sar"}, {"status", "completed"}});
    EXPECT_EQ(k.names(k.run({{"q", "%_\\"}})), std::vector<std::string>{"literal"});
    // A search of blanks only is no search, so all four files come back.
    EXPECT_EQ(k.run({{"q", "   "}})["total"], 4);
    Json none = k.run({{"q", "nothing like it"}});
    EXPECT_EQ(none["total"], 0);
    // The counts on the tabs are not narrowed by the search text, so they stay at 4 while the
    // total is 0.
    EXPECT_EQ(none["counts"]["uploaded"], 4);
    // The filter ignores outer blanks and case, so " SAR " finds both "sar" and "Sar".
    EXPECT_EQ(k.run({{"data_type", " SAR "}})["total"], 2);
    // Files without a status count as completed: two of them plus "Radar2" make 3.
    EXPECT_EQ(k.run({{"status", "completed"}})["total"], 3);
    EXPECT_EQ(k.run({{"status", "failed"}})["total"], 1);

    DirKit s;
    s.put("files", {{"name", "c"}});
    s.put("files", {{"name", "A"}});
    const std::string first_b = s.put("files", {{"name", "b"}});
    const std::string second_b = s.put("files", {{"name", "b"}});
    Json asc = s.run({{"sort", "name"}, {"desc", false}});
    EXPECT_EQ(s.names(asc), (std::vector<std::string>{"A", "b", "b", "c"}));
    // Equal names keep the order of writing, reversed with the order.
    EXPECT_EQ(asc["items"][1]["id"], first_b);
    EXPECT_EQ(asc["items"][2]["id"], second_b);
    // Without desc the order is descending, also when sorting by name.
    Json desc = s.run({{"sort", "name"}});
    EXPECT_EQ(s.names(desc), (std::vector<std::string>{"c", "b", "b", "A"}));
    EXPECT_EQ(desc["items"][1]["id"], second_b);
}

TEST(DirectoryTest, VisibilityAndLayers) {
    DirKit k;
    std::string mine = k.put("files", {{"name", "mine"}});
    std::string other = k.put("files", {{"name", "second"}});
    Context elsewhere = kit_org_context(k.kit, "Elsewhere");
    // This file belongs to another organisation and the next one has a sensitivity of 50; the
    // viewer below must see neither.
    k.put("files", {{"name", "foreign"}}, elsewhere.actor.org_id, elsewhere.actor.user_id);
    k.put("files", {{"name", "secret"}, {"sensitivity", 50}});
    // This layer is tied to two files: to "mine" by its file field and to "second" by the last
    // ingest in its meta. It must appear under both.
    std::string older = k.put("sources", {{"name", "both"}, {"file", mine}, {"meta", {{"last_ingest", {{"file", other}}}}}});
    std::string newer = k.put("sources", {{"name", "later"}, {"file", mine}});
    // Two inserts can fall within the same millisecond, so one layer is dated far back to make
    // their order certain.
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "UPDATE docs SET created_at = '2000-01-01T00:00:00.000Z' WHERE id = ?1",
                                 {older}));

    Context viewer = kit_user_context(k.kit, {"viewer"});
    auto seen = search_directory(viewer, {{"sort", "name"}, {"desc", false}});
    ASSERT_TRUE(seen);
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::string>> layers;
    for (const auto& item : (*seen)["items"]) {
        names.push_back(item["name"]);
        for (const auto& l : item["layers"]) layers[item["name"]].push_back(l["id"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"mine", "second"}));
    EXPECT_EQ(layers["mine"], (std::vector<std::string>{older, newer}));
    EXPECT_EQ(layers["second"], (std::vector<std::string>{older}));

    Context denied = viewer;
    // The denial is put ahead of the permissions the viewer already has. The search still
    // succeeds, and each file shows an empty list of layers.
    denied.actor.permissions.insert(denied.actor.permissions.begin(), "!sources:read");
    auto bare = search_directory(denied, Json::object());
    ASSERT_TRUE(bare);
    for (const auto& item : (*bare)["items"]) EXPECT_EQ(item["layers"], Json::array());
}

TEST(DirectoryTest, RowsReadEachFieldOnItsOwn) {
    DirKit k;
    // Builds a document in memory only, since the row functions work on what they are handed and
    // need no stored file.
    auto doc = [](Json data) {
        Document d;
        d.id = "f1";
        d.data = std::move(data);
        d.created_at = "2026-01-01T00:00:00.000Z";
        return d;
    };
    // A TIFF name gives "raster" in either case and whatever the MIME type says. A TIFF MIME type
    // alone gives nothing, and neither does WebP, while PNG gives "image".
    const std::pair<Json, Json> thumbs[] = {
        {{{"name", "A.TIF"}, {"mime", "text/plain"}}, "raster"}, {{{"name", "x.bin"}, {"mime", "image/TIFF"}}, nullptr},
        {{{"name", "x"}, {"mime", "image/webp"}}, nullptr},      {{{"name", "x"}, {"mime", "image/png"}}, "image"},
        {{{"name", "b.Tiff"}}, "raster"},
    };
    for (const auto& [data, kind] : thumbs) EXPECT_EQ(thumb_kind(doc(data)), kind) << data;

    OwnerCache cache;
    // A value of the wrong type is read as if it were missing: 12.5 is no valid size and "yes" is
    // not true. One bad field does not spoil the rest of the row.
    Json row = file_row(k.admin, cache, doc({{"size", 12.5}, {"shared", "yes"}}), {});
    EXPECT_EQ(row["size"], nullptr);
    EXPECT_EQ(row["shared"], false);
    EXPECT_EQ(row["origin"], "upload");
    EXPECT_EQ(row["status"], "completed");
    EXPECT_EQ(row["sensitivity"], 0);
    EXPECT_EQ(row["owner"], nullptr);
    EXPECT_EQ(file_row(k.admin, cache, doc({{"size", "12"}}), {})["size"], nullptr);
    EXPECT_EQ(file_row(k.admin, cache, doc({{"size", 12}}), {})["size"], 12);

    // An empty name is kept as it is; only a user without a name field is shown by email address.
    std::string named = k.put("users", {{"email", "n@kit.test"}, {"name", ""}});
    std::string mailed = k.put("users", {{"email", "m@kit.test"}});
    Context elsewhere = kit_org_context(k.kit, "Elsewhere");
    struct OwnerCase {
        std::optional<std::string> by;
        Json owner;
    };
    // A creator who no longer exists and one from another organisation both give null, so the name
    // of an outside user is not shown.
    const OwnerCase owners[] = {
        {named, {{"id", named}, {"name", ""}}},
        {mailed, {{"id", mailed}, {"name", "m@kit.test"}}},
        {"deleted-user", nullptr},
        {elsewhere.actor.user_id, nullptr},
    };
    // The same cache goes into each call, so an answer for one owner must not turn up for the
    // next.
    for (const auto& c : owners) {
        Document d = doc(Json::object());
        d.org = k.kit.org;
        d.created_by = c.by;
        EXPECT_EQ(owner_names(k.admin, cache, d), c.owner) << c.by.value_or("");
    }

    Document file = doc({{"name", "f"}, {"size", 3}, {"data_type", "sar"}});
    Document layer;
    layer.id = "l1";
    layer.created_at = "2026-02-02T00:00:00.000Z";
    layer.data = {{"kind", "raster"}, {"bbox", {1, 2}}, {"meta", {{"width", "wide"}}}};
    Json lr = layer_row(file, layer, nullptr);
    // The points value is 5 although the array holds two numbers, so it is not counted from the
    // array.
    EXPECT_EQ(lr["boundary"], (Json{{"bbox", {1, 2}}, {"points", 5}}));
    // The file's data type goes before the layer's kind; the layer's kind "raster" is used further
    // down, where the file has none.
    EXPECT_EQ(lr["data_type"], "sar");
    EXPECT_EQ(lr["width"], "wide");
    // The meta has no ingest time, so the layer's creation time stands in.
    EXPECT_EQ(lr["ingested_at"], layer.created_at);
    EXPECT_EQ(lr["file"], (Json{{"id", "f1"}, {"name", "f"}, {"size", 3}}));
    // A box stored as an object and not as an array gives no boundary.
    layer.data["bbox"] = {{"west", 1}};
    EXPECT_EQ(layer_row(doc(Json::object()), layer, nullptr)["boundary"], nullptr);
    EXPECT_EQ(layer_row(doc(Json::object()), layer, nullptr)["data_type"], "raster");

    // Neighbouring matches are each replaced. The match respects case, so "%7d" stays when "%7D"
    // is asked for.
    EXPECT_EQ(replace_with_char("%7B%7Bx", "%7B", '{'), "{{x");
    EXPECT_EQ(replace_with_char("a%7d%7D", "%7D", '}'), "a%7d}");
}
