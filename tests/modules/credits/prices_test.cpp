/*
 * Checks how credit prices are worked out, guarded and installed. Rules are stored documents found
 * by their action: the credits.quote command picks the rule and answers with units, while
 * rule_price is also tested alone on documents built in memory. Expected numbers rest on the
 * default rules and packs that a fresh kit holds after it starts. One test alters those defaults
 * and installs them again, to show that gaps are filled and edits survive. The last test covers
 * how an amount is written as text.
 */
#include <gtest/gtest.h>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/commands.h"
#include "modules/credits/credits.h"
#include "tests/modules/credits/credits_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// The lookup gives a result around an optional, so both layers are tested before the double
// dereference. A missing rule marks the test as failed but doesn't stop it, because EXPECT is used
// and an empty document comes back.
Document rule_for(const TestKit& kit, const std::string& action) {
    auto found = find_one_by_field(*kit.engine, "price_rules", "action", Json(action));
    EXPECT_TRUE(found.ok() && *found) << action;
    return found && *found ? **found : Document{};
}

// Goes through the command registry as the administrator, so the command's own argument checks run
// before any pricing.
Result<Json> quote(const TestKit& kit, const Json& args) {
    return execute_command(kit_admin_context(kit), "credits.quote", args);
}

TEST(PriceQuoteTest, DefaultRulesPriceAsListed) {
    TestKit kit = start_test_kit();
    struct Case {
        const char* action;
        double quantity;
        double units;
    };
    // acquire.order has a rate of 0.05 and a minimum of 5: 10 units come to 0.5 and are raised to
    // 5, 200 come to 10, and 1000 to 50. report.render is flat, so quantities 0 and 1000 both cost
    // 0.5. ingest.file costs nothing but must still name its rule.
    const Case cases[] = {
        {"acquire.order", 10, 5},        {"acquire.order", 200, 10},      {"acquire.order", 1000, 50},
        {"model.infer", 3, 0.3},         {"model.infer", 0.0001, 0.1},    {"geo.raster_calc", 12.345678, 6.173},
        {"report.render", 0, 0.5},       {"report.render", 1000, 0.5},    {"assistant.ask", 7, 0.1},
        {"acquire.tasking", 0, 10},      {"model.train", 2.5, 2.5},       {"ingest.file", 500, 0},
    };
    for (const Case& c : cases) {
        auto answer = quote(kit, Json{{"action", c.action}, {"quantity", c.quantity}});
        ASSERT_TRUE(answer.ok()) << c.action << ": " << answer.error().message;
        // Doubles can be compared exactly here because the price is rounded to thousandths before
        // it is returned.
        EXPECT_EQ((*answer)["units"].get<double>(), c.units) << c.action << " x " << c.quantity;
        EXPECT_EQ((*answer)["rule"], rule_for(kit, c.action).id) << c.action;
        EXPECT_EQ((*answer)["action"], c.action);
        EXPECT_EQ((*answer)["quantity"], c.quantity);
    }
    // A quantity left out counts as 1. The empty label is a real value of this rule; null is what
    // an action without a rule gets.
    auto render = quote(kit, Json{{"action", "report.render"}});
    ASSERT_TRUE(render.ok());
    EXPECT_EQ((*render)["unit_label"], "");
    EXPECT_EQ((*render)["quantity"], 1);
    EXPECT_EQ((*quote(kit, Json{{"action", "ingest.file"}}))["unit_label"], "MB");

    // An action without a rule is not an error: it costs 0, and the null rule tells it apart from
    // work that a rule makes free.
    auto unknown = quote(kit, Json{{"action", "no.such.work"}, {"quantity", 4}});
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(*unknown, (Json{{"action", "no.such.work"}, {"quantity", 4}, {"rule", nullptr}, {"unit_label", nullptr},
                              {"units", 0.0}}));
    expect_error(quote(kit, Json{{"action", "model.infer"}, {"quantity", -1}}), ErrorKind::invalid,
                 "the quantity cannot be negative");

    // Switching a rule off makes the quote the same as for an action without a rule, so the work
    // becomes free and is not refused.
    ASSERT_TRUE(update_doc(kit_admin_context(kit), "price_rules", rule_for(kit, "model.train").id,
                           Json{{"enabled", false}})
                    .ok());
    auto off = quote(kit, Json{{"action", "model.train"}, {"quantity", 5}});
    ASSERT_TRUE(off.ok());
    EXPECT_EQ((*off)["units"], 0.0);
    EXPECT_EQ((*off)["rule"], nullptr);
    EXPECT_EQ((*off)["unit_label"], nullptr);
}

TEST(PriceQuoteTest, RulePriceRoundsUpToAThousandth) {
    Document rule;
    rule.data = Json{{"rate", 0.001}};
    // 0.001 x 0.4 is 0.0004, which rounding to the nearest thousandth would make 0; rounding up
    // charges 0.001.
    EXPECT_EQ(rule_price(rule, 0.4), 0.001);
    rule.data = Json{{"rate", 1}, {"minimum", 5}};
    // The minimum holds even for a quantity of 0, and a rule without a unit is still priced.
    EXPECT_EQ(rule_price(rule, 0), 5.0);
    // Text is not converted to a number: "2" and "x" both count as 0, so even a flat price comes
    // to 0.
    rule.data = Json{{"rate", "2"}, {"minimum", "x"}, {"unit", "flat"}};
    EXPECT_EQ(rule_price(rule, 3), 0.0);
    rule.data = Json{{"rate", 0.1}, {"unit", "per_unit"}};
    // In doubles 0.1 x 3 is slightly more than 0.3, so a bare round-up would give 0.301. The
    // rounding has to absorb that tiny excess.
    EXPECT_EQ(rule_price(rule, 3), 0.3);
}

TEST(PriceQuoteTest, RulesAndPacksAreChecked) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    expect_error(create_doc(admin, "price_rules", Json{{"action", "x.one"}, {"rate", -1}}), ErrorKind::invalid,
                 "the rate cannot be negative");
    expect_error(create_doc(admin, "price_rules", Json{{"action", "x.two"}, {"rate", 1}, {"minimum", -0.5}}),
                 ErrorKind::invalid, "the minimum cannot be negative");
    // model.train is among the defaults, so this create collides with a stored rule.
    expect_error(create_doc(admin, "price_rules", Json{{"action", "model.train"}, {"rate", 1}}), ErrorKind::conflict,
                 "a price rule with this action already exists");
    // Only the action and rate are sent; unit, minimum and enabled are filled in. The rule carries
    // no organisation.
    auto fresh = create_doc(admin, "price_rules", Json{{"action", "x.three"}, {"rate", 1}});
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->data["unit"], "per_unit");
    EXPECT_EQ(fresh->data["minimum"], 0);
    EXPECT_EQ(fresh->data["enabled"], true);
    EXPECT_FALSE(fresh->org);

    // Updates send only the fields that change, so a title alone has to pass, while a negative
    // rate is caught just as on create.
    const std::string id = rule_for(kit, "model.train").id;
    EXPECT_TRUE(update_doc(admin, "price_rules", id, Json{{"title", "Training"}}).ok());
    expect_error(update_doc(admin, "price_rules", id, Json{{"rate", -2}}), ErrorKind::invalid,
                 "the rate cannot be negative");

    expect_error(create_doc(admin, "credit_packs", Json{{"name", "Empty"}, {"credits", 0}}), ErrorKind::invalid,
                 "a pack must hold more than 0 credits");
    auto starter = find_one_by_field(*kit.engine, "credit_packs", "name", Json("Starter"));
    ASSERT_TRUE(starter.ok() && *starter);
    expect_error(update_doc(admin, "credit_packs", (*starter)->id, Json{{"credits", -5}}), ErrorKind::invalid,
                 "a pack must hold more than 0 credits");

    // The owner role in an organisation does not give the right to change prices.
    Context owner = kit_user_context(kit, {"owner"});
    expect_error(create_doc(owner, "price_rules", Json{{"action", "x.four"}, {"rate", 1}}), ErrorKind::forbidden,
                 "only a system administrator can change Credit prices");
}

TEST(CreditDefaultsTest, MissingDefaultsComeBackAndEditsStay) {
    TestKit kit = start_test_kit();
    Engine& engine = *kit.engine;
    EXPECT_EQ(*count_docs(engine, "price_rules", std::nullopt), 10);
    EXPECT_EQ(*count_docs(engine, "credit_packs", std::nullopt), 3);
    // Comparing the whole object also catches a field that is missing or was added.
    Document render = rule_for(kit, "report.render");
    EXPECT_EQ(render.data, (Json{{"action", "report.render"}, {"enabled", true}, {"minimum", 0.0}, {"rate", 0.5},
                                 {"title", "Render a report"}, {"unit", "flat"}, {"unit_label", ""}}));
    struct Pack {
        const char* name;
        double credits;
        const char* label;
    };
    for (const Pack& p : {Pack{"Starter", 100, "AED 100"}, Pack{"Team", 500, "AED 450"}, Pack{"Scale", 2500, "AED 2,000"}}) {
        auto pack = find_one_by_field(engine, "credit_packs", "name", Json(p.name));
        ASSERT_TRUE(pack.ok() && *pack) << p.name;
        EXPECT_EQ(doc_float(**pack, "credits"), p.credits);
        EXPECT_EQ(doc_str(**pack, "price_label"), p.label);
        EXPECT_EQ(doc_bool(**pack, "active"), true);
    }

    Context admin = kit_admin_context(kit);
    // Each edit leaves a different state for the next install: a deleted rule, a changed rate, a
    // disabled rule and a renamed pack.
    ASSERT_TRUE(delete_doc(admin, "price_rules", rule_for(kit, "acquire.order").id).ok());
    ASSERT_TRUE(update_doc(admin, "price_rules", rule_for(kit, "model.train").id, Json{{"rate", 0.2}}).ok());
    ASSERT_TRUE(update_doc(admin, "price_rules", rule_for(kit, "model.infer").id, Json{{"enabled", false}}).ok());
    auto team = find_one_by_field(engine, "credit_packs", "name", Json("Team"));
    ASSERT_TRUE(update_doc(admin, "credit_packs", (*team)->id, Json{{"name", "Crew"}}).ok());

    // The second run shows that repeating the install adds nothing more.
    ASSERT_TRUE(install_credit_defaults(kit_system_context(kit)).ok());
    ASSERT_TRUE(install_credit_defaults(kit_system_context(kit)).ok());
    // The deleted rule returns, so there are 10 again. Packs are matched by name: "Crew" stays,
    // "Team" is found missing and is added anew, which makes 4.
    EXPECT_EQ(*count_docs(engine, "price_rules", std::nullopt), 10);
    EXPECT_EQ(*count_docs(engine, "credit_packs", std::nullopt), 4);
    Document order = rule_for(kit, "acquire.order");
    EXPECT_EQ(doc_float(order, "rate"), 0.05);
    EXPECT_EQ(doc_float(order, "minimum"), 5.0);
    EXPECT_EQ(doc_float(rule_for(kit, "model.train"), "rate"), 0.2);
    EXPECT_EQ(doc_bool(rule_for(kit, "model.infer"), "enabled"), false);
    auto new_team = find_one_by_field(engine, "credit_packs", "name", Json("Team"));
    ASSERT_TRUE(new_team.ok() && *new_team);
    EXPECT_EQ(doc_float(**new_team, "credits"), 500.0);
}

}  // namespace

namespace {

TEST(CreditsTextTest, ShortestPlainDecimal) {
    // The text is the shortest that reads back as the same double, without an exponent. 0.1 + 0.2
    // is not the same double as 0.3, so it needs all its digits.
    const std::pair<double, const char*> cases[] = {
        {100, "100"}, {2.5, "2.5"}, {9.5, "9.5"}, {0.1, "0.1"}, {1000000, "1000000"}, {0.001, "0.001"}, {-3, "-3"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [amount, text] : cases) EXPECT_EQ(credits_text(amount), text) << amount;
}

}  // namespace
