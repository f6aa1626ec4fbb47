// Members cut from a feature's stored text give exactly what SQLite's `->` gives, in the cutter itself and in
// the pages of feature texts, also for stored texts it leaves to SQLite.
#include "kernel/features/feature_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_parts.h"
#include "kernel/testkit/testkit.h"

namespace vuo {
namespace {

// The order is shared by everything below: index 0 is properties, 1 fid, 2 label and 3 geometry,
// in the found members and in the columns of the SELECT alike. Change one and the others must
// follow.
constexpr std::string_view kPagesTestNames[] = {"properties", "fid", "label", "geometry"};

// What `->` answers for each name, NULL as none.
std::vector<std::optional<std::string>> pages_test_arrow(Db& db, const std::string& data) {
    auto rows = db_query_rows(db,
                              "SELECT ?1 -> '$.properties', ?1 -> '$.fid', ?1 -> '$.label', ?1 -> '$.geometry'",
                              {data});
    EXPECT_TRUE(rows) << data << ": " << (rows ? "" : rows.error().message);
    // Begins as four nones, so a failed query still gives a vector that can be indexed. A missing
    // member comes back as SQL NULL and stays none, whereas a stored JSON null comes back as the
    // text "null".
    std::vector<std::optional<std::string>> out(4);
    if (!rows || rows->empty()) return out;
    for (std::size_t i = 0; i < 4; ++i)
        if (const auto* text = std::get_if<std::string>(&rows->front()[i])) out[i] = *text;
    return out;
}

// Nested empty arrays: a depth of 3 gives "[[[]]]".
std::string pages_test_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(FeaturePagesTest, MembersAreWhatSqliteGives) {
    TestKit kit = start_test_kit();
    // No expected values are written down, since SQLite is asked for them. The texts vary what a
    // cutter could trip over: white space, repeated and escaped names, braces and quotes inside
    // strings, null members, unusual numbers, non-ASCII text and deep nesting.
    const char* texts[] = {
        R"({"properties":{"a":1,"b":"x"},"seq":3})",
        R"({ "properties" : { "a" : [ 1 , 2 ] , "s" : "a b" , "o" : { } } , "fid" : "f 1" , "label" : null })",
        "{\n\t\"properties\":\t{\"a\":\n1}\r\n}\n",
        R"({"properties":{"a":1},"properties":{"a":2},"fid":"one","fid":"two"})",
        R"({"propert\u0069es":{"a":1},"label":"l"})",
        R"({"label":"a\"}{","properties":{"t":"]}\\","u":"\u00e9 \" ,"},"geometry":null})",
        R"({"seq":1})",
        R"({"properties":null,"fid":7,"geometry":{"type":"Point","coordinates":[1.5e-7,-2E+3]}})",
        R"({"properties":{"n":-1.5e+10,"z":0,"big":123456789012345678901234,"t":true,"f":false}})",
        R"({"properties":{"name":"Zürich","road":"Straße 5"}})",
        R"({})",
        R"({"properties":{},"geometry":[[[]]]})",
        R"(  {"properties":{"a":[{"b":[{"c":"d"}]}]}}  )",
        R"({"properties":{"deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})",
    };
    for (const char* text : texts) {
        StoredMember found[4];
        // True means that the cutter read the text by itself. The found array is of use only then,
        // so a refusal stops the test.
        ASSERT_TRUE(find_stored_members(text, kPagesTestNames, found)) << text;
        const auto want = pages_test_arrow(*kit.engine->db, text);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(stored_member_text(found[i]), want[i]) << text << " " << i;
        // The start of a member's value is where the cutter found it, or none when the object has no such member.
        const std::string_view whole(text);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(stored_member_value(whole, kPagesTestNames[i]), found[i].text ? found[i].text->data() : nullptr)
                << text << " " << i;
    }

    // Not one object, or one that ends early (every text cut short): left to SQLite.
    const std::string refused[] = {"[1,2]", R"("text")", R"({"a":1} x)", R"({"a":1,})", R"({"a" 1})", "", "{"};
    for (const std::string& text : refused) {
        StoredMember found[4];
        EXPECT_FALSE(find_stored_members(text, kPagesTestNames, found)) << text;
    }
    for (const std::string text : texts) {
        // Blanks after the closing brace are cut off first; otherwise the longest prefixes would
        // still be whole objects. For "{}" the loop then tries "" and "{".
        const std::string whole = text.substr(0, text.find_last_not_of(" \n") + 1);
        for (std::size_t size = 0; size < whole.size(); ++size) {
            StoredMember found[4];
            EXPECT_FALSE(find_stored_members(std::string_view(whole.data(), size), kPagesTestNames, found))
                << whole.substr(0, size);
        }
    }
}

TEST(FeaturePagesTest, PagesGiveSqlitesTextsForEveryStoredForm) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    auto source = create_doc(admin, "sources", Json{{"name", "Pages"}});
    ASSERT_TRUE(source) << source.error().message;
    std::vector<NewFeature> features(6);
    for (std::size_t i = 0; i < features.size(); ++i) {
        features[i].properties = {{"i", i}, {"name", "n" + std::to_string(i)}};
        features[i].fid = "f" + std::to_string(i);
        features[i].geometry = Json{{"type", "Point"}, {"coordinates", {0.5 * i, -1.25}}};
    }
    features[2].properties = Json::object();
    ASSERT_TRUE(insert_features(*kit.engine, kit.org, source->id, admin.actor.user_id, features));
    // Ordered by seq, so the i-th id belongs to the i-th feature inserted. The pages are expected
    // in the same order.
    auto ids = db_query_rows(*kit.engine->db,
                             "SELECT id FROM docs WHERE kind = 'features' ORDER BY json_extract(data, '$.seq')", {});
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 6u);
    auto id = [&](std::size_t i) { return std::get<std::string>((*ids)[i][0]); };
    // Stored forms other than our writer's: spaces (as another program may write them), a deep member,
    // properties that are not an object, none at all, and a text SQLite reads only up to a NUL character
    // (which the cutter leaves to SQLite).
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = replace(replace(data, ',', ' , '), ':', ': ') WHERE id = ?",
                                 {id(1)}));
    // The json() call makes SQLite store the bound text as 600 nested arrays rather than as a
    // string.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, '$.properties.deep', json(?)) WHERE id = ?",
                                 {pages_test_array(600), id(3)}));
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, '$.properties', json('[1, 2]')) WHERE id = ?",
                                 {id(4)}));
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_remove(data, '$.properties', '$.fid') WHERE id = ?",
                                 {id(5)}));
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = data || char(0) || '}' WHERE id = ?", {id(0)}));

    // Without the shape only properties may be filled; the other three must stay none even where
    // the row has them.
    for (bool with_shape : {false, true}) {
        std::vector<FeatureTexts> got;
        std::optional<FeatureCursor> after;
        // Six features in pages of four: the first page ends at seq 3, the second brings the last
        // two and ends at seq 5, the third is empty and ends the loop. The bound of four keeps a
        // cursor that does not move on from looping forever.
        for (int page = 0; page < 4; ++page) {
            auto texts = list_feature_texts_after(*kit.engine, kit.org, source->id, after, 4, with_shape);
            ASSERT_TRUE(texts) << texts.error().message;
            if (texts->empty()) break;
            // The next page starts after the last row of this one, named by seq and id together.
            after = FeatureCursor{texts->back().seq, texts->back().id};
            got.insert(got.end(), texts->begin(), texts->end());
        }
        ASSERT_EQ(got.size(), 6u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].id, id(i));
            EXPECT_EQ(got[i].seq, static_cast<std::int64_t>(i));
            // The expectation is taken from the text as it is stored now, not from the features as
            // inserted, so the rows altered above are held to what SQLite makes of them.
            auto data = db_query_rows(*kit.engine->db, "SELECT data FROM docs WHERE id = ?", {id(i)});
            ASSERT_TRUE(data && data->size() == 1u);
            const auto want = pages_test_arrow(*kit.engine->db, std::get<std::string>(data->front()[0]));
            EXPECT_EQ(got[i].properties, want[0]) << i;
            EXPECT_EQ(got[i].fid, with_shape ? want[1] : std::nullopt) << i;
            EXPECT_EQ(got[i].label, with_shape ? want[2] : std::nullopt) << i;
            EXPECT_EQ(got[i].geometry, with_shape ? want[3] : std::nullopt) << i;
        }
        // Stored with spaces around its commas and after its colons, yet returned without them, as
        // SQLite renders it. The pages may therefore not hand out the stored characters as they
        // are.
        EXPECT_EQ(got[1].properties, std::optional<std::string>(R"({"i":1,"name":"n1"})"));
        // The row whose properties were removed gives none, not an empty object or the text
        // "null".
        EXPECT_FALSE(got[5].properties);
    }
}

}  // namespace
}  // namespace vuo
