/*
 * Works out what a piece of work costs from its price rule, and checks the figures of rules and
 * packs before they are stored. A quote looks up the rule by action, applies it to the quantity
 * and describes the result; work without an enabled rule is free.
 */
#include <algorithm>
#include <cmath>

#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "modules/credits/credits.h"

namespace vuo {

// An absent member gives no value instead of an error, so the checks below can be used on a
// partial change as well as on a whole document.
static std::optional<double> number_member(const Json& data, const char* name) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(name);
    if (it == data.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

double rule_price(const Document& rule, double quantity) {
    double rate = doc_float(rule, "rate").value_or(0.0);
    // Any unit other than "flat", a missing one included, multiplies by the quantity.
    double base = doc_str(rule, "unit") == "flat" ? rate : rate * quantity;
    double p = base;
    if (auto minimum = doc_float(rule, "minimum")) p = std::max(base, *minimum);
    // Noise below a billionth (0.1 * 3 = 0.30000000000000004) is rounded away before rounding up.
    double scaled = std::round(p * 1000.0 * 1000000.0) / 1000000.0;
    // Prices go up to the next thousandth: 0.1234 becomes 123.4, then 124, then 0.124. For 0.1 * 3
    // the rounding above leaves exactly 300, so the price stays 0.3 and does not become 0.301.
    return std::ceil(scaled) / 1000.0;
}

Result<Json> price_quote(const Context& ctx, const Json& args) {
    std::string action;
    Json quantity = 1;
    if (args.is_object()) {
        if (auto it = args.find("action"); it != args.end() && it->is_string()) action = it->get<std::string>();
        if (auto it = args.find("quantity"); it != args.end() && it->is_number()) quantity = *it;
    }
    double q = quantity.get<double>();
    if (q < 0.0) return invalid("the quantity cannot be negative");

    auto found = find_docs_by_field(*ctx.engine, "price_rules", "action", Json(action), 1);
    if (!found) return found.error();
    const Document* rule = nullptr;
    // Only a stored false switches a rule off; a rule with no "enabled" value still applies.
    if (!found->empty() && doc_bool(found->front(), "enabled") != false) rule = &found->front();

    Json answer = Json::object();
    answer["action"] = action;
    answer["quantity"] = quantity;
    answer["units"] = rule ? rule_price(*rule, q) : 0.0;
    // A null rule lets the caller tell work that has no price from work whose rule comes to 0.
    answer["rule"] = rule ? Json(rule->id) : Json(nullptr);
    auto label = rule ? doc_str(*rule, "unit_label") : std::nullopt;
    answer["unit_label"] = label ? Json(*label) : Json(nullptr);
    return answer;
}

Result<void> check_price_rule(const Json& data) {
    for (const char* field : {"rate", "minimum"}) {
        auto value = number_member(data, field);
        if (value && *value < 0.0) return invalid(std::string("the ") + field + " cannot be negative");
    }
    return {};
}

Result<void> check_credit_pack(const Json& data) {
    auto credits = number_member(data, "credits");
    if (credits && !(*credits > 0.0)) return invalid("a pack must hold more than 0 credits");
    return {};
}

}  // namespace vuo
