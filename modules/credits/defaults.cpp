/*
 * Fills an installation with starting price rules and credit packs. Two constant tables hold the
 * rows, and one template serves both: it compares a key field ("action" for rules, "name" for
 * packs) with what is stored and creates documents for the unknown keys alone. Running it again
 * therefore leaves edited prices as they are.
 */
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "modules/credits/credits.h"

namespace vuo {

namespace {

struct DefaultRule {
    const char* action;
    const char* title;
    const char* unit;
    const char* unit_label;
    double rate;
    double minimum;
};

const DefaultRule kDefaultRules[] = {
    {"ingest.file", "Load a file", "per_unit", "MB", 0.0, 0.0},
    {"acquire.order", "Order imagery", "per_unit", "km2", 0.05, 5.0},
    {"acquire.tasking", "Request new imagery", "per_unit", "km2", 0.15, 10.0},
    {"model.train", "Train a model", "per_unit", "1,000 rows", 1.0, 1.0},
    {"model.infer", "Run a model", "per_unit", "1,000 features", 0.1, 0.1},
    {"geo.raster_calc", "Raster calculator", "per_unit", "megapixel", 0.5, 0.5},
    {"geo.process", "Process shapes", "per_unit", "1,000 features", 0.1, 0.1},
    {"analytics.run", "Run an analysis", "per_unit", "1,000 features", 0.1, 0.1},
    {"report.render", "Render a report", "flat", "", 0.5, 0.0},
    {"assistant.ask", "Ask the assistant", "flat", "", 0.1, 0.0},
};

struct DefaultPack {
    const char* name;
    double credits;
    const char* price_label;
};

const DefaultPack kDefaultPacks[] = {
    {"Starter", 100.0, "AED 100"},
    {"Team", 500.0, "AED 450"},
    {"Scale", 2500.0, "AED 2,000"},
};

// Creates, for each row whose field value no document of the kind holds yet, its document; what exists is
// never touched.
template <typename Row, std::size_t N, typename MakeData>
Result<void> create_missing(const Context& ctx, const char* kind, const char* field, const Row (&rows)[N],
                            MakeData make_data) {
    // The values keep the order of the rows, because the indexes returned in missing are used to
    // pick from rows again.
    std::vector<Json> values;
    for (const Row& row : rows) values.push_back(make_data(row).at(field));
    auto missing = missing_field_values(*ctx.engine, kind, field, values, FieldScope::any_org);
    if (!missing) return missing.error();
    // The first failure ends the loop, so the rows after it are not tried in this run.
    for (std::size_t i : *missing) {
        auto created = create_doc(ctx, kind, make_data(rows[i]));
        if (!created) return created.error();
    }
    return {};
}

}  // namespace

Result<void> install_credit_defaults(const Context& ctx) {
    auto rule_data = [](const DefaultRule& rule) {
        return Json{{"action", rule.action}, {"title", rule.title},  {"unit", rule.unit},
                    {"unit_label", rule.unit_label}, {"rate", rule.rate}, {"minimum", rule.minimum}};
    };
    // Rules come before packs, and a failure here returns before any pack is looked at.
    if (auto r = create_missing(ctx, "price_rules", "action", kDefaultRules, rule_data); !r) return r;
    auto pack_data = [](const DefaultPack& pack) {
        return Json{{"name", pack.name}, {"credits", pack.credits}, {"price_label", pack.price_label}};
    };
    return create_missing(ctx, "credit_packs", "name", kDefaultPacks, pack_data);
}

}  // namespace vuo
