// analytics.change on the kit: pairing by key and by place, the four statuses and the new source.
#include <gtest/gtest.h>

#include "kernel/engine/access.h"
#include "modules/compute/analyses.h"
#include "tests/modules/compute/analysis_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// The default geometry is JSON null, which suits the key tests because they look at the properties
// alone.
FeatureRecord change_record(Json properties, Json geometry = nullptr) {
    FeatureRecord r;
    r.properties = std::move(properties);
    r.geometry = std::move(geometry);
    return r;
}

// Returns the statuses in the order the store lists the features, which the job test relies on. It
// reads at most 1000 features, so a larger output would be cut short. A failed listing is reported
// and gives an empty list, so the result is not read when there is none.
std::vector<std::string> change_statuses_of(const TestKit& kit, const std::string& source) {
    auto features = list_features(*kit.engine, kit.org, source, std::nullopt, 1000, 0);
    EXPECT_TRUE(features);
    std::vector<std::string> out;
    if (features)
        for (const Document& d : *features) out.push_back(d.data["properties"]["change"].get<std::string>());
    return out;
}

}  // namespace

TEST(ChangeTest, KeysAndPlacesPairAsTheyShould) {
    // Keys: numbers and texts meet on their text; 5 and 5.0 do not; null and missing give no key.
    std::vector<FeatureRecord> before = {change_record({{"code", 7}}), change_record({{"code", 7}}),
                                         change_record({{"code", 7}}), change_record({{"code", 5}}),
                                         change_record({{"code", nullptr}}), change_record(Json::object())};
    // The indexes matter here: after 1 holds the text "7" and after 3 the number 7, and both share
    // a key with the first three before records. After 0 holds 5.0, whose text differs from the 5
    // of before 3.
    std::vector<FeatureRecord> after = {change_record({{"code", 5.0}}), change_record({{"code", "7"}}),
                                        change_record({{"code", nullptr}}), change_record({{"code", 7}}),
                                        change_record(Json::object())};
    // Records with the same key pair in order, each used once: before 0 takes after 1, before 1
    // takes after 3, and before 2 finds no 7 left. Two records without a key do not pair with each
    // other.
    EXPECT_EQ(match_changes_by_key(before, after, "code"), (ChangePairs{{0, 1}, {1, 3}}));
    // A key that is a list or a boolean is compared by its JSON text. Properties that are not an
    // object give no key at all.
    EXPECT_EQ(change_key_text(change_record({{"k", {1, 2}}}), "k"), std::optional<std::string>("[1,2]"));
    EXPECT_EQ(change_key_text(change_record({{"k", true}}), "k"), std::optional<std::string>("true"));
    EXPECT_FALSE(change_key_text(change_record("text"), "k"));

    // Place: equal distances go to the first met; a taken feature is skipped even when nearest.
    FeaturePoints old_points = {GridPoint{0, 0}, GridPoint{0.0001, 0}, std::nullopt};
    // One step of 0.0001 degrees is about 0.011 km, so the 0.025 km reach covers even two steps.
    // Every placed pair here is within reach, and distance and order alone decide.
    FeaturePoints new_points = {GridPoint{0.0001, 0}, GridPoint{-0.0001, 0}, GridPoint{0, 0}};
    // Before 0 sits on after 2; before 1 sits on after 0.
    EXPECT_EQ(match_by_place(old_points, new_points, 0.025), (ChangePairs{{0, 2}, {1, 0}}));
    // Both candidates lie about 0.011 km from the origin, one east and one west. The western one
    // wins although its index is higher, because the grid cells are scanned from west to east.
    FeaturePoints tie_after = {GridPoint{0.0001, 0}, GridPoint{-0.0001, 0}};
    FeaturePoints one = {GridPoint{0, 0}};
    EXPECT_EQ(match_by_place(one, tie_after, 0.025), (ChangePairs{{0, 1}})) << "(c-1) cell comes first";
    // Pairing goes through the before list in order and does not look for the best overall match.
    // Before 0 takes the only after point from 0.011 km away, so before 1, which sits exactly on
    // it, gets nothing.
    FeaturePoints greedy_before = {GridPoint{0, 0}, GridPoint{0.0001, 0}};
    FeaturePoints greedy_after = {GridPoint{0.0001, 0}};
    EXPECT_EQ(match_by_place(greedy_before, greedy_after, 0.025), (ChangePairs{{0, 0}}));
    // match_km 0 pairs only the very same position.
    EXPECT_EQ(match_by_place(one, tie_after, 0.0), ChangePairs{});
    EXPECT_EQ(match_by_place(one, one, 0.0), (ChangePairs{{0, 0}}));

    const GridPoint far{0.0, 0.09};
    // The limit is computed with the library's own distance function, so the second pair lies at
    // exactly that limit and not a rounding step beside it.
    const double exact = point_distance_km(GridPoint{0, 0.0002}, GridPoint{0, 0});
    FeaturePoints moved_before = {GridPoint{0, 0}, GridPoint{0, 0}, GridPoint{0, 0}};
    FeaturePoints moved_after = {far, GridPoint{0, 0.0002}, std::nullopt};
    ChangePairs pairs = {{0, 0}, {1, 1}, {2, 2}};
    // Only a distance above the limit counts as moved. The first pair is about 10 km apart, the
    // second is exactly at the limit, and the third has no place on one side, so it cannot be
    // judged.
    EXPECT_EQ(moved_flags(pairs, std::string("code"), moved_before, moved_after, exact),
              (std::vector<bool>{true, false, false}));
    // Without a key field the pairs were made by place, and then no pair is flagged as moved,
    // whatever the distance.
    EXPECT_EQ(moved_flags(pairs, std::nullopt, moved_before, moved_after, exact), (std::vector<bool>{false, false, false}));

    // The single pair joins before 1 with after 0 and carries the moved flag to both sides. What
    // is left unpaired becomes removed on the before side and added on the after side.
    ChangeStatuses st = change_statuses({{1, 0}}, {true}, 2, 2);
    EXPECT_EQ(std::vector<std::string>(st.before.begin(), st.before.end()), (std::vector<std::string>{"removed", "moved"}));
    EXPECT_EQ(std::vector<std::string>(st.after.begin(), st.after.end()), (std::vector<std::string>{"moved", "added"}));
}

TEST(ChangeTest, TheJobWritesEveryFeatureWithItsChange) {
    TestKit kit = analysis_kit();
    Context admin = kit_admin_context(kit);
    const double exact_lat = 45.0002;
    // Used as match_km below, so the feature with code 2 has shifted by exactly the allowed
    // distance and must count as unchanged.
    const double exact_km = point_distance_km(GridPoint{10, exact_lat}, GridPoint{10, 45});
    std::string before = analysis_source(
        admin, {{"name", "B"}, {"kind", "vector"}},
        {analysis_point(10, 45, {{"code", 1}, {"change", "x"}}), analysis_point(10, 45, {{"code", 2}}),
         analysis_point(11, 45, {{"code", 7}}), analysis_point(11, 45, {{"code", 7}}),
         analysis_point(11, 45, {{"code", 7}})});
    std::string after = analysis_source(
        admin, {{"name", "A"}, {"kind", "vector"}},
        {analysis_point(10, 45.09, {{"code", 1}}), analysis_point(10, exact_lat, {{"code", 2}}),
         analysis_point(11, 45, {{"code", "7"}}), analysis_point(11, 45, {{"code", 7}}),
         analysis_point(12, 45, {{"code", 9}})});

    Json job = analysis_job(kit, admin, "analytics.change",
                            {{"before", before}, {"after", after}, {"key_field", "code"}, {"match_km", exact_km}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    Json result = job["result"];
    // The counts are per pair, not per written feature: 1 moved, 3 unchanged, 1 removed and 1
    // added. The third 7 of the before source is the removed one, since the after source has only
    // two.
    EXPECT_EQ(result["moved"], 1);
    EXPECT_EQ(result["unchanged"], 3);
    EXPECT_EQ(result["removed"], 1);
    EXPECT_EQ(result["added"], 1);
    std::string out = result["source"];
    // The output holds all five before features followed by all five after features, so a pair
    // appears twice with the same status. The first entry also shows that an existing property
    // named change, "x" here, is overwritten.
    EXPECT_EQ(change_statuses_of(kit, out),
              (std::vector<std::string>{"moved", "unchanged", "unchanged", "unchanged", "removed", "moved", "unchanged",
                                        "unchanged", "unchanged", "added"}));
    auto source = get_doc(admin, "sources", out);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->data["name"], "A - changes");
    EXPECT_EQ(source->data["status"], "ready");

    // By place with a negative match_km: only identical positions pair, and nothing is "moved".
    Json by_place = analysis_job(kit, admin, "analytics.change",
                                 {{"before", before}, {"after", after}, {"match_km", -3}, {"output_name", " Cmp "}});
    ASSERT_EQ(by_place["status"], "succeeded") << by_place.dump();
    EXPECT_EQ(by_place["result"]["moved"], 0);
    // Only the features at (11, 45) share an exact position, three before and two after, which
    // makes 2 pairs. That leaves 3 before features removed and 3 after features added.
    EXPECT_EQ(by_place["result"]["unchanged"], 2);
    EXPECT_EQ(by_place["result"]["removed"], 3);
    EXPECT_EQ(by_place["result"]["added"], 3);
    auto named = get_doc(admin, "sources", by_place["result"]["source"].get<std::string>());
    ASSERT_TRUE(named);
    // A given output name is trimmed and replaces the default made from the after source's name.
    EXPECT_EQ(named->data["name"], "Cmp");
}
