/*
 * Turns a stored model into something that can label rows, and vets a model's settings.
 * predictor_for_model picks the variant from the kind's name and the document, and score_rows
 * dispatches on it: fitted and rules models answer row by row in this process, while a remote one
 * hands all rows to exchange_with_service. check_architecture_settings uses the same readers,
 * parse_rules_model and remote_service_config, so settings they cannot read are refused at the
 * check and not first at scoring. Picture kinds can pass the checks but get an error instead of a
 * predictor.
 */
#include "modules/models/predictor.h"

#include <cmath>
#include <limits>

#include "kernel/engine/access.h"
#include "kernel/files/file_store.h"
#include "kernel/net/outside_url.h"
#include "kernel/numbers.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "modules/models/image_onnx.h"

namespace vuo {

namespace {

// The pointer looks into `params`, so it is valid only while that object lives unchanged. Null
// covers a missing setting, a value that is not text and settings that are not an object.
const Json* text_setting(const Json& params, const char* name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it != params.end() && it->is_string() ? &*it : nullptr;
}

// No address counts as passed, because a model file may go without one. The "remote" kind needs
// one, and remote_service_config has already insisted on it before this runs.
Result<void> check_service_address(const Json& params) {
    const Json* url = text_setting(params, "url");
    if (!url) return {};
    auto checked = check_outside_url(url->get_ref<const std::string&>());
    if (!checked) return checked.error();
    return {};
}

Result<void> check_stored_model_file(const Context& ctx, const Json& params) {
    const Json* file = text_setting(params, "file");
    // Missing, hidden or not permitted: people only need to know it is not theirs to use.
    if (auto found = get_doc(ctx, "files", file ? file->get<std::string>() : ""); !found)
        return invalid("the model file was not found in this organization. Upload it first, then choose it");
    return {};
}

Result<void> check_model_file(const Context& ctx, const Json& params) {
    if (auto found = check_stored_model_file(ctx, params); !found) return found;
    return check_service_address(params);
}

// A label given as text (trimmed, not empty), a number (its shortest decimal form) or true/false.
std::optional<std::string> label_text(const Json& value) {
    if (value.is_string()) {
        std::string trimmed(trim_white(value.get_ref<const std::string&>()));
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    }
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // Unsigned is tested before integer because the JSON library's is_number_integer is also true
    // for unsigned values, and reading those as int64 would spoil numbers above
    // 9223372036854775807.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return plain_decimal_text(value.get<double>());
    return std::nullopt;
}

Error rule_error(std::size_t n, const std::string& rest) { return invalid("rule " + std::to_string(n) + rest); }

FormulaVariable row_variable(const Json& value) {
    FormulaVariable v;
    if (value.is_string()) {
        v.kind = FormulaVariable::Kind::text;
        v.text = value.get<std::string>();
    } else if (value.is_boolean()) {
        v.kind = FormulaVariable::Kind::boolean;
        v.boolean = value.get<bool>();
    } else if (value.is_number_unsigned()) {
        const auto whole = value.get<std::uint64_t>();
        // Formula integers are signed 64-bit. A larger whole number, such as 9223372036854775808,
        // becomes a decimal and may lose its last digits instead of turning negative.
        if (whole <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            v.kind = FormulaVariable::Kind::integer;
            v.integer = static_cast<std::int64_t>(whole);
        } else {
            v.kind = FormulaVariable::Kind::decimal;
            v.decimal = static_cast<double>(whole);
        }
    } else if (value.is_number_integer()) {
        v.kind = FormulaVariable::Kind::integer;
        v.integer = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        v.kind = FormulaVariable::Kind::decimal;
        v.decimal = value.get<double>();
    }
    // Null, lists and objects match no branch and leave the variable as constructed, the same as a
    // property the row lacks.
    return v;
}

// Each values[k] carries the row's property names[k], so the two must keep the same order and
// length. A condition that fails to evaluate counts as not true, so the row moves on to the next
// rule instead of failing.
bool rule_holds(const Rule& rule, const Json& row) {
    const auto& names = rule.parsed.names;
    std::vector<FormulaVariable> values(names.size());
    if (row.is_object())
        for (std::size_t k = 0; k < names.size(); ++k)
            if (auto it = row.find(names[k]); it != row.end()) values[k] = row_variable(*it);
    auto holds = eval_formula_condition(rule.parsed.formula, values);
    return holds && *holds;
}

std::optional<std::string> document_key(const Document& model) {
    auto key = doc_str(model, "remote_auth");
    if (!key) return std::nullopt;
    return key;
}

Result<Predictor> remote_predictor(const Json& params, const Document& model) {
    // The columns come from the document's own `features`, not its settings; an empty list lets
    // remote_service_config fall back to `input_columns`.
    auto features = model.data.find("features");
    std::vector<std::string> columns = features != model.data.end() && features->is_array()
                                           ? json_string_list(*features)
                                           : std::vector<std::string>{};
    auto config = remote_service_config(params, columns, document_key(model));
    if (!config) return config.error();
    return Predictor(std::move(*config));
}

}  // namespace

PredictorKind predictor_kind(const Predictor& predictor) {
    if (std::holds_alternative<FittedModel>(predictor)) return PredictorKind::fitted;
    if (std::holds_alternative<RulesModel>(predictor)) return PredictorKind::rules;
    return PredictorKind::remote;
}

// Reads the rules in order and stops at the first bad one, naming it by its position from 1.
// Missing rules, or rules that are not a list, give a model with none, which labels every row with
// the default.
Result<RulesModel> parse_rules_model(const Json& params) {
    RulesModel model;
    const Json* rules = nullptr;
    if (params.is_object())
        if (auto it = params.find("rules"); it != params.end() && it->is_array()) rules = &*it;
    if (rules && rules->size() > kMaxRules)
        return invalid("A rules model can have at most " + std::to_string(kMaxRules) + " rules. This one has " +
                       std::to_string(rules->size()) + ".");
    std::size_t n = 0;
    // The conditional yields a temporary copy of the list, which the range loop keeps alive to its
    // end.
    for (const Json& entry : rules ? *rules : Json::array()) {
        ++n;
        std::optional<std::string> condition;
        std::optional<std::string> label;
        if (entry.is_object()) {
            if (auto it = entry.find("if"); it != entry.end() && it->is_string() &&
                                            !trim_white(it->get_ref<const std::string&>()).empty())
                condition = it->get<std::string>();
            if (auto it = entry.find("label"); it != entry.end()) label = label_text(*it);
        }
        if (!condition || !label) return rule_error(n, " needs an `if` condition and a `label`");
        // Lengths count code points, not bytes, so accented text gets the same room; exactly 500
        // and 200 still pass.
        if (code_point_length(*condition) > kMaxRuleCondition || code_point_length(*label) > kMaxRuleLabel)
            return rule_error(n, " is too long: keep the condition under " + std::to_string(kMaxRuleCondition) +
                                     " characters and the label under " + std::to_string(kMaxRuleLabel));
        auto parsed = parse_formula_open(*condition);
        if (!parsed) return rule_error(n, " cannot be read. Write it like: area > 100 && kind == \"farm\"");
        model.rules.push_back(Rule{std::move(*condition), std::move(*parsed), std::move(*label)});
    }
    if (params.is_object())
        if (auto it = params.find("default"); it != params.end())
            if (auto text = label_text(*it)) model.default_label = *text;
    // An overlong default is cut to 200 code points, whereas an overlong rule label is an error. A
    // blank or unusable default leaves "other".
    model.default_label = first_code_points(model.default_label, kMaxRuleLabel);
    return model;
}

// Order matters: with `area > 100` giving "large" before `area > 10` giving "medium", an area of
// 150 is "large" although both hold, 50 is "medium" and 5 gets the default.
std::string rules_label(const RulesModel& model, const Json& row) {
    for (const Rule& rule : model.rules)
        if (rule_holds(rule, row)) return rule.label;
    return model.default_label;
}

Result<Predictor> predictor_for_model(const std::string& architecture, const Document& model) {
    auto found = model.data.find("params");
    const Json params = found != model.data.end() ? *found : Json();
    if (architecture == "rules") {
        auto rules = parse_rules_model(params);
        if (!rules) return rules.error();
        return Predictor(std::move(*rules));
    }
    if (architecture == "remote") return remote_predictor(params, model);
    // A model file is scored only through its service address; without one it can be stored but
    // gets no predictor.
    if (architecture == "model_file") {
        const Json* url = text_setting(params, "url");
        if (url && !trim_white(url->get_ref<const std::string&>()).empty()) return remote_predictor(params, model);
        return unavailable("This model is a file made elsewhere. Connect it to a model service to run it");
    }
    // The picture kinds are turned away before the artifact test, or they would be reported as
    // untrained or handed to read_fitted_model.
    if (architecture == "image_onnx")
        return invalid("This model reads pictures, not the properties of features. Run it on a picture with the "
                       "`infer_picture` action");
    if (architecture == "pixel_classifier")
        return invalid("This model classifies pictures, not the properties of features. Run it on a picture with "
                       "the `infer` action (a raster source) or the `pixel.classify` job");
    auto artifact = model.data.find("artifact");
    if (artifact == model.data.end() || artifact->is_null()) return invalid("this model has not been trained yet");
    auto fitted = read_fitted_model(architecture, *artifact);
    if (!fitted) return fitted.error();
    return Predictor(std::move(*fitted));
}

// Each branch gives one entry per row, so callers can pair answers with rows by position. A remote
// error fails the whole call, as exchange_with_service returns all answers or none. No rows means
// no request.
Result<std::vector<RowPrediction>> score_rows(const Predictor& predictor, const std::vector<Json>& rows,
                                              ScoreDeadline deadline) {
    std::vector<RowPrediction> out;
    if (rows.empty()) return out;
    out.reserve(rows.size());
    if (const auto* fitted = std::get_if<FittedModel>(&predictor)) {
        for (const Json& row : rows) out.push_back(predict_rows(*fitted, row));
        return out;
    }
    if (const auto* rules = std::get_if<RulesModel>(&predictor)) {
        for (const Json& row : rows) out.push_back(RowPrediction{Json{{"label", rules_label(*rules, row)}}, {}});
        return out;
    }
    auto answers = exchange_with_service(std::get<RemoteServiceConfig>(predictor), rows, deadline);
    if (!answers) return answers.error();
    for (Json& answer : *answers) out.push_back(RowPrediction{std::move(answer), {}});
    return out;
}

Result<void> check_picture_model_file(const Context& ctx, const Json& params) {
    auto settings = read_picture_model_settings(params);
    if (!settings) return settings.error();
    if (auto found = check_stored_model_file(ctx, params); !found) return found;
    const Json* file = text_setting(params, "file");
    auto path = stored_file_path(ctx, file ? file->get<std::string>() : "");
    if (!path) return path.error();
    // Loaded only to learn that it can run; dropped at once.
    auto loaded = load_onnx_picture_model(*path, *settings);
    if (!loaded) return loaded.error();
    return {};
}

Result<void> check_architecture_settings(const Context& ctx, const std::string& architecture, const Json& params) {
    if (architecture == "rules") {
        auto rules = parse_rules_model(params);
        if (!rules) return rules.error();
        return {};
    }
    if (architecture == "model_file") return check_model_file(ctx, params);
    if (architecture == "remote") {
        // Called only for its error: the built settings are dropped, so columns and key are not
        // needed.
        if (auto config = remote_service_config(params, {}, std::nullopt); !config) return config.error();
        return check_service_address(params);
    }
    if (architecture == "image_onnx") return check_picture_model_file(ctx, params);
    return {};
}

}  // namespace vuo
