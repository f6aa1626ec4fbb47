// The small pure helpers modules share: column profiles, orders, finders, value readers, sign-in buttons,
// feature pairing and copyable fields.
#include <gtest/gtest.h>

#include <algorithm>

#include "kernel/engine/column_kind.h"
#include "kernel/engine/copyable_fields.h"
#include "kernel/engine/doc_order.h"
#include "kernel/engine/feature_match.h"
#include "kernel/engine/sign_in_option.h"
#include "modules/compute/feature_text.h"
#include "modules/rfi_priority.h"

using namespace vuo;

namespace {

// Builds a document in memory only; without an organisation given it counts as a global one.
Document doc_with(Json data, std::optional<std::string> org = std::nullopt, std::string id = "d") {
    Document d;
    d.id = std::move(id);
    d.org = std::move(org);
    d.data = std::move(data);
    return d;
}

TEST(HelpersTest, ColumnKinds) {
    auto many = [](int n, auto make) {
        std::vector<Json> v;
        for (int i = 0; i < n; ++i) v.push_back(make(i));
        return v;
    };
    // Nine numbers, either 0 to 8 or 0.5 to 8.5, followed by the tail, so one word in the tail
    // makes exactly 90 percent numbers.
    auto nine_and = [](std::vector<Json> tail, bool whole) {
        std::vector<Json> v;
        for (int i = 0; i < 9; ++i) v.push_back(whole ? Json(i) : Json(i + 0.5));
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    struct Case {
        const char* name;
        std::vector<Json> values;
        const char* kind;
        // Counted on the values as given, before any conversion: the text "1" and the number 1 are
        // two, " 7 " and "7" are two, while two nulls are one.
        std::uint64_t distinct;
        // Independent of the kind: a column of zeros and ones is numeric and still a label.
        bool numeric;
    };
    // Eight numbers in ten values, the counterpart to nine_and: 80 percent is too few for a
    // numeric column, 90 percent is enough.
    std::vector<Json> eight_two;
    for (int i = 0; i < 8; ++i) eight_two.push_back(i);
    eight_two.push_back("x");
    eight_two.push_back("y");
    // The cases sit on both sides of each limit. Whole numbers are a label with 10 distinct values
    // and numeric with 11, while fractions are numeric even with 2 or 3. Words are a label up to
    // 20 distinct values and text from 21. Booleans count as numbers, "inf" does not, and blanks
    // around a number are ignored, including the no-break space and the ideographic space.
    const Case cases[] = {
        {"zeros and ones", {0, 1, 1, 0}, "label", 2, true},
        {"eleven whole numbers", many(11, [](int i) { return Json(i); }), "numeric", 11, true},
        {"fractions", {1.5, 2, 3}, "numeric", 3, true},
        {"9 fractions and a word", nine_and({"word"}, false), "numeric", 10, true},
        {"9 whole numbers and a word", nine_and({"word"}, true), "label", 10, true},
        {"8 numbers and 2 words", eight_two, "label", 10, false},
        {"21 words", many(21, [](int i) { return Json("w" + std::to_string(i)); }), "text", 21, false},
        {"20 words", many(20, [](int i) { return Json("w" + std::to_string(i)); }), "label", 20, false},
        {"empty", {}, "text", 0, false},
        {"padded texts", {" 7 ", "7"}, "label", 2, true},
        {"a number text and a number", {"1", 1}, "label", 2, true},
        {"booleans", {true, false, true}, "label", 2, true},
        {"fraction text", {"2.5", "3"}, "numeric", 2, true},
        {"nulls", {nullptr, nullptr}, "label", 1, false},
        {"infinity text", {"inf", "1"}, "label", 2, false},
        {"unicode blanks", {"\xC2\xA0" "4" "\xE3\x80\x80", "5"}, "label", 2, true},
    };
    for (const auto& c : cases) {
        ColumnProfile p = column_kind("col", c.values);
        EXPECT_EQ(p.name, "col");
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.distinct, c.distinct) << c.name;
        EXPECT_EQ(p.numeric, c.numeric) << c.name;
    }
}

TEST(HelpersTest, Comparators) {
    Json march = {{"id", "b"}, {"acquired_at", "2024-03-01T00:00:00.000Z"}};
    Json feb = {{"id", "a"}, {"acquired_at", "2024-02-01T00:00:00.000Z"}};
    Json none = {{"id", "0"}};
    Json same_a = {{"id", "x1"}, {"acquired_at", "2024-03-01T00:00:00.000Z"}};
    // same_a stands before march although both have the same date. A stable sort would keep that
    // order if the comparator saw them as equal, so march coming first shows that the id ("b"
    // before "x1") breaks the tie.
    std::vector<Json> scenes = {none, feb, same_a, march};
    std::stable_sort(scenes.begin(), scenes.end(), compare_by_acquired_at);
    // Newest first, and a scene without a date goes last.
    EXPECT_EQ(scenes, (std::vector<Json>{march, same_a, feb, none}));
    // Neither side has a date, so the ids decide, and a missing id sorts before "a".
    EXPECT_TRUE(compare_by_acquired_at(Json{{"x", 1}}, Json{{"id", "a"}}));

    EXPECT_TRUE(compare_by_title(Json{{"title", "Alpha"}}, Json{{"title", "beta"}}));
    // The same pair as above with its sides swapped: a comparator for std::stable_sort must not
    // answer true both ways.
    EXPECT_FALSE(compare_by_title(Json{{"title", "beta"}}, Json{{"title", "Alpha"}}));
    EXPECT_TRUE(compare_by_title(Json{{"title", "ÄPFEL"}}, Json{{"title", "äpfelz"}}));
    // A missing title sorts before one with text.
    EXPECT_TRUE(compare_by_title(Json::object(), Json{{"title", "a"}}));

    Json free_untitled = Json::object();
    Json free_titled = {{"title", "a"}, {"price_credits", 0}};
    Json five = {{"title", "a"}, {"price_credits", 5}};
    Json minus = {{"title", "z"}, {"price_credits", -1}};
    Json text_price = {{"title", "b"}, {"price_credits", "3"}};
    std::vector<Json> listings = {five, free_titled, text_price, minus, free_untitled};
    std::stable_sort(listings.begin(), listings.end(), compare_by_price_title);
    // Price decides before title: the listing at -1 leads although its title is "z". The listing
    // with neither price nor title stands where price 0 and an empty title would put it, just
    // before the free "a".
    EXPECT_EQ(listings, (std::vector<Json>{minus, free_untitled, free_titled, text_price, five}));

    Document urgent = doc_with({{"priority", "urgent"}}, std::nullopt, "u");
    Document normal_due_late = doc_with({{"priority", "normal"}, {"due_at", "2024-05-01"}}, std::nullopt, "n2");
    Document normal_due_empty = doc_with({{"priority", "normal"}, {"due_at", ""}}, std::nullopt, "n1");
    Document normal_no_due = doc_with({{"priority", "normal"}}, std::nullopt, "n0");
    Document odd = doc_with({{"priority", "whenever"}}, std::nullopt, "o");
    std::vector<Document> requests = {odd, normal_no_due, normal_due_late, urgent, normal_due_empty};
    std::stable_sort(requests.begin(), requests.end(), compare_by_priority_due);
    std::vector<std::string> order;
    for (const auto& r : requests) order.push_back(r.id);
    // Within one priority an empty due date comes before a real one, and a missing due date comes
    // last, so empty and missing are not the same here. The unknown priority follows all known
    // ones.
    EXPECT_EQ(order, (std::vector<std::string>{"u", "n1", "n2", "n0", "o"}));
    struct Rank {
        Json priority;
        int rank;
    };
    // Ranks 0 to 3 belong to the four known words, spelled exactly so; "Low", a number and null
    // all get 4, which puts them at the end.
    for (const Rank& r : {Rank{"urgent", 0}, Rank{"high", 1}, Rank{"normal", 2}, Rank{"low", 3}, Rank{"Low", 4},
                          Rank{5, 4}, Rank{nullptr, 4}})
        EXPECT_EQ(priority_rank(doc_with({{"priority", r.priority}})), r.rank) << r.priority;
    EXPECT_EQ(priority_rank(doc_with(Json::object())), 4);
}

TEST(HelpersTest, FindersAndReaders) {
    // Nearly every entry misses one condition of the finders below: switched off, builtin given as
    // text, another kind, or belonging to an organisation. The order matters too, because the
    // first match wins.
    std::vector<Document> providers = {
        doc_with({{"builtin", true}, {"kind", "demo"}, {"enabled", false}}, std::nullopt, "off"),
        doc_with({{"builtin", "true"}, {"kind", "demo"}}, std::nullopt, "text"),
        doc_with({{"builtin", true}, {"kind", "stac"}}, std::nullopt, "stac"),
        doc_with({{"builtin", true}, {"kind", "demo"}}, std::string("o1"), "demo"),
        doc_with({{"builtin", true}, {"kind", "demo"}, {"enabled", true}}, std::nullopt, "later"),
    };
    // A provider without an "enabled" field counts as enabled, and its organisation plays no part.
    // "later" would match as well but comes second.
    EXPECT_EQ(find_demo_provider(providers)->id, "demo");
    // Looks only for builtin true and no organisation, so the disabled entry is a valid answer
    // here.
    EXPECT_EQ(find_builtin_global(providers)->id, "off");
    // The first has builtin as the text "true", the second belongs to an organisation, so neither
    // qualifies.
    EXPECT_FALSE(find_builtin_global({providers[1], providers[3]}).has_value());
    EXPECT_EQ(find_in_org(providers, "o1")->id, "demo");
    // An empty organisation id must not match the four providers that have none.
    EXPECT_FALSE(find_in_org(providers, "").has_value());
    EXPECT_FALSE(find_demo_provider({}).has_value());

    struct Pair {
        Json a, b;
        std::optional<std::pair<double, double>> want;
    };
    using P = std::pair<double, double>;
    // A pair exists only if both sides can be read as finite numbers; one bad side, left or right,
    // loses both. Booleans read as 1 and 0, null and arrays are refused. The literal before "4" is
    // split because a hex escape takes in every hex digit that follows, so the 4 would become part
    // of it.
    const Pair pairs[] = {
        {" 2.5 ", 3, P{2.5, 3}},      {"abc", 3, std::nullopt},     {true, false, P{1, 0}},
        {3, "abc", std::nullopt},     {"inf", 1, std::nullopt},    {nullptr, 1, std::nullopt},
        {"1e3", "-2", P{1000, -2}},   {"\xC2\xA0" "4", 4, P{4, 4}}, {Json::array(), 1, std::nullopt},
    };
    for (const auto& p : pairs) EXPECT_EQ(numeric_pair(p.a, p.b), p.want) << p.a << " " << p.b;

    std::vector<Document> notes = {doc_with({{"text", "one"}}), doc_with({{"text", 2}}), doc_with({{"text", "three"}})};
    EXPECT_EQ(doc_text(notes[0]), std::optional<std::string>("one"));
    EXPECT_FALSE(doc_text(notes[1]).has_value());
    // A text that is not a string is left out rather than converted, so the result can be shorter
    // than the list of documents.
    EXPECT_EQ(doc_texts(notes), (std::vector<std::string>{"one", "three"}));

    // Only objects whose "user" is text count; the bare "b" and the 7 are skipped. Order and
    // duplicates are kept, so a caller that needs unique users must remove the repeats.
    EXPECT_EQ(zuzor_member_users(Json::parse(R"([{"user":"a"},{"role":"editor"},{"user":7},"b",{"user":"a"}])")),
              (std::vector<std::string>{"a", "a"}));
    EXPECT_TRUE(zuzor_member_users(Json::array()).empty());
    EXPECT_TRUE(zuzor_member_users(Json("a")).empty());

    // Text comes back as it is, any other value as compact JSON. A property set to null therefore
    // gives the text "null", while a missing property, or properties that are not an object, give
    // nothing.
    EXPECT_EQ(feature_property_text(doc_with({{"properties", {{"k", "v"}}}}), "k"), std::optional<std::string>("v"));
    EXPECT_EQ(feature_property_text(doc_with({{"properties", {{"k", {1, "x"}}}}}), "k"),
              std::optional<std::string>("[1,\"x\"]"));
    EXPECT_EQ(feature_property_text(doc_with({{"properties", {{"k", nullptr}}}}), "k"), std::optional<std::string>("null"));
    EXPECT_FALSE(feature_property_text(doc_with({{"properties", "k"}}), "k").has_value());
    EXPECT_FALSE(feature_property_text(doc_with({{"properties", Json::object()}}), "k").has_value());
}

TEST(HelpersTest, SignInButtonsFeaturePairsAndCopyableFields) {
    struct Button {
        Json data;
        std::optional<std::string> label;
    };
    // An empty button_label falls back to "Sign in with " and the name, and without a name the
    // trailing space stays. Only the boolean false hides a provider; the text "false" does not.
    const Button buttons[] = {
        {{{"name", "Acme"}, {"button_label", ""}}, "Sign in with Acme"},
        {{{"name", "Acme"}, {"button_label", "Use Acme"}}, "Use Acme"},
        {Json::object(), "Sign in with "},
        {{{"name", "Off"}, {"enabled", false}}, std::nullopt},
        {{{"name", "On"}, {"enabled", "false"}}, "Sign in with On"},
    };
    for (const auto& b : buttons) {
        auto entry = sign_in_option_entry(doc_with(b.data, std::nullopt, "p1"));
        ASSERT_EQ(entry.has_value(), b.label.has_value()) << b.data;
        // A hidden provider is done here, because the ASSERT above has already confirmed that no
        // entry was expected.
        if (!entry) continue;
        EXPECT_EQ((*entry)["button_label"], *b.label);
        EXPECT_EQ((*entry)["id"], "p1");
        EXPECT_EQ((*entry)["name"], b.data.value("name", ""));
    }

    // The lists hold positions that are still free for each key. match_by_key uses them up from
    // the back, so the calls below depend on their order: document 10 takes position 1, document
    // 11 takes 0, and document 12 finds nothing left.
    FeatureKeyIndex index = {{"A", {0, 1}}, {"5", {2}}};
    Document a = doc_with({{"properties", {{"key", "A"}}}});
    EXPECT_EQ(match_by_key("key", index, 10, a), (std::optional<std::pair<std::size_t, std::size_t>>{{10, 1}}));
    EXPECT_EQ(match_by_key("key", index, 11, a), (std::optional<std::pair<std::size_t, std::size_t>>{{11, 0}}));
    EXPECT_FALSE(match_by_key("key", index, 12, a).has_value());
    // The property is the number 5 and the index key the text "5"; they match because the value is
    // turned into text first.
    EXPECT_EQ(match_by_key("key", index, 13, doc_with({{"properties", {{"key", 5}}}})),
              (std::optional<std::pair<std::size_t, std::size_t>>{{13, 2}}));
    EXPECT_FALSE(match_by_key("key", index, 14, doc_with({{"properties", Json::object()}})).has_value());

    // These names are refused even with both lists empty, so the rule does not rely on the caller
    // naming them.
    for (const char* never : {"id", "org", "created_at", "updated_at", "created_by", "sensitivity"})
        EXPECT_FALSE(is_copyable_field(never, {}, {})) << never;
    EXPECT_TRUE(is_copyable_field("name", {}, {}));
    // Being named in either list is enough to exclude a field, and the comparison is
    // case-sensitive: "Price" passes below while "price" is listed in both.
    EXPECT_FALSE(is_copyable_field("price", {"price"}, {}));
    EXPECT_FALSE(is_copyable_field("price", {}, {"x", "price"}));
    EXPECT_TRUE(is_copyable_field("Price", {"price"}, {"price"}));
}

}  // namespace
