#pragma once
// How a `models` document scores rows of feature properties (a fitted table model, rules written by hand, or
// a service the organisation hosts), and the checks by kind that a model's settings pass after the schema check.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/geo/formula.h"
#include "modules/models/fitted.h"
#include "modules/models/remote_service.h"

namespace vuo {

inline constexpr std::size_t kMaxRules = 200;
inline constexpr std::size_t kMaxRuleCondition = 500;
inline constexpr std::size_t kMaxRuleLabel = 200;

struct Rule {
    std::string condition;  // as written
    OpenFormula parsed;
    std::string label;
};

struct RulesModel {
    std::vector<Rule> rules;
    std::string default_label = "other";
};

using Predictor = std::variant<FittedModel, RulesModel, RemoteServiceConfig>;
enum class PredictorKind { fitted, rules, remote };
PredictorKind predictor_kind(const Predictor& predictor);

// The outputs of one row, or the text that says why it has none; one row's failure never stops the others.
using RowPrediction = RowAnswer;

// `architecture` is the name of the model's kind, as `load_model_architecture` gave it. Picture models have no
// predictor: their error points to the picture actions.
Result<Predictor> predictor_for_model(const std::string& architecture, const Document& model);

// One prediction per row, in order. `deadline` is the caller's own time budget (the sandbox); only a remote
// predictor, which waits on the network, heeds it.
Result<std::vector<RowPrediction>> score_rows(const Predictor& predictor, const std::vector<Json>& rows,
                                              ScoreDeadline deadline = std::nullopt);

Result<RulesModel> parse_rules_model(const Json& params);
// The label of the first rule whose condition is true for the row, else the default label.
std::string rules_label(const RulesModel& model, const Json& row);

// By the kind's name: "rules" rules that read; "remote" a service address that passes the outside-address
// check; "model_file" its stored file and a public `url` when one is given; "image_onnx" settings the picture
// reader takes and a stored ONNX file that loads with them. Other names pass.
Result<void> check_architecture_settings(const Context& ctx, const std::string& architecture, const Json& params);
// The "image_onnx" branch of the check above.
Result<void> check_picture_model_file(const Context& ctx, const Json& params);

}  // namespace vuo
