#pragma once
// optimizer.run: a read-only command tried with settings from a grid or a seeded random search, keeping
// the tries that gave the best number at the objective's path in the answer.
#include <cstdint>
#include <string>
#include <variant>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/compute/zuzor.h"

namespace vuo {

inline constexpr std::int64_t kMaxOptimizerBudget = 500;
inline constexpr std::size_t kMaxZuzorSettings = 20;
inline constexpr std::size_t kOptimizerTrials = 20;
inline constexpr std::size_t kOptimizerErrors = 10;
inline constexpr std::size_t kOptimizerErrorChars = 500;

struct OptimizerArgs {
    std::string target;
    Json base_args = Json::object();
    SearchZuzor zuzor;
    std::string objective;
    std::uint64_t budget = 50;
    std::uint64_t seed = 1;
    bool maximize = true;
    bool grid = false;
};

// The same check when the job is created and when it runs.
Result<OptimizerArgs> check_optimizer_args(const Context& ctx, const Json& payload);
// before_create hook of jobs: only "optimizer.run" documents are checked, and nothing is changed.
Result<void> check_optimizer_job(const Context& ctx, NewDoc& job);
Result<Json> run_optimizer(JobContext& job);

// The value set at the dotted path of the name, making (or replacing non-objects by) objects on the way.
void set_setting_path(Json& args, const std::string& name, Json value);
// The finite number at the objective's path, or the message of why there is none.
std::variant<double, std::string> read_objective(const Json& answer, const std::string& objective);

}  // namespace vuo
