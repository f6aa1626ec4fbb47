/*
 * Searches for the settings that give a command its best score. The same argument check runs
 * twice, once from the hook on job creation and again when the job starts, and the run works only
 * from the second result. Candidates are all listed first, from a grid or a seeded random
 * generator, then each is merged into a copy of the fixed arguments, executed as the job's owner
 * and scored by following a dotted path into the answer. A try that fails is recorded and the
 * search goes on; the run fails if no try gives a number.
 */
#include "modules/compute/optimizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel/engine/engine.h"
#include "kernel/jobs/job_context.h"
#include "kernel/numbers.h"
#include "kernel/registry/commands.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// The colon is part of the suffix, so "compute:read" matches while a permission that merely ends
// in the letters "read" does not.
constexpr std::string_view kReadSuffix = ":read";

// Splits at every dot and keeps empty pieces: "metrics.f1" gives two pieces, "a..b" gives three
// and "" gives one empty piece. The result is never empty, which set_setting_path relies on when
// it calls back().
std::vector<std::string> dotted_pieces(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        pieces.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return pieces;
        start = dot + 1;
    }
}

// An integer member that fits a signed 64-bit value; a fraction or a bigger number gives the default.
std::int64_t whole_arg(const Json& payload, const char* name, std::int64_t fallback) {
    auto it = payload.find(name);
    if (it == payload.end()) return fallback;
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
    // and would let one above INT64_MAX wrap to a negative number.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? it->get<std::int64_t>() : fallback;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return fallback;
}

// Equal scores keep the order of the tries; -0.0 sorts below 0.0 as in the total order of doubles.
bool score_before(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

// The documented use names a calculator variable as a bare setting ("x"), but a command refuses arguments
// it does not declare: a setting whose first piece is none of the target's arguments goes into the
// target's "variables" when it takes them.
std::string setting_path(const Command& target, const std::string& name) {
    // For the calculator, "x" becomes "variables.x", while "variables.x" and "expression" stay as
    // they are because their first piece is a declared argument. A declared argument wins wherever
    // it stands in the list, as the loop returns on a match.
    const std::string first = name.substr(0, name.find('.'));
    bool takes_variables = false;
    for (const Field& f : target.args) {
        if (f.name == first) return name;
        if (f.name == "variables" && f.kind == FieldKind::json) takes_variables = true;
    }
    return takes_variables ? "variables." + name : name;
}

// One try that gave a finite number; failed tries go to the error list instead.
struct Trial {
    Json params;
    double score = 0;
};

Json trial_json(const Trial& t) { return Json{{"params", t.params}, {"score", t.score}}; }

}  // namespace

// Turns the raw payload into checked arguments or returns the first problem found. It changes
// nothing, so the creation hook can call it just for its verdict.
Result<OptimizerArgs> check_optimizer_args(const Context& ctx, const Json& raw) {
    const Json payload = raw.is_object() ? raw : Json::object();
    OptimizerArgs args;
    if (auto it = payload.find("target"); it != payload.end() && it->is_string())
        args.target = std::string(trim_white(it->get_ref<const std::string&>()));
    const Command* command = ctx.engine->registry.command(args.target);
    if (!command) return not_found("There is no command named \"" + args.target + "\".");
    // A command with no permission set is refused too, since nothing then marks it as read-only.
    if (!command->permission || !command->permission->ends_with(kReadSuffix))
        return invalid("The optimizer only runs commands that read and never change anything, and \"" + args.target +
                       "\" is not one of them.");

    // A missing, fractional or non-numeric budget quietly becomes 50, so 12.5 means 50 tries,
    // whereas 0 is a whole number and is refused. The cast to unsigned comes after this range
    // check so that a negative budget cannot turn into a huge one.
    const std::int64_t budget = whole_arg(payload, "budget", 50);
    if (budget < 1 || budget > kMaxOptimizerBudget)
        return invalid("The budget must be between 1 and " + std::to_string(kMaxOptimizerBudget) + " tries.");
    args.budget = static_cast<std::uint64_t>(budget);

    if (auto it = payload.find("base_args"); it != payload.end() && !it->is_null()) {
        if (!it->is_object()) return invalid("base_args must be an object of fixed settings, such as {\"x\": 1}.");
        args.base_args = *it;
    }

    auto zuzor = payload.find("zuzor");
    if (zuzor == payload.end() || !zuzor->is_object() || zuzor->empty() || zuzor->size() > kMaxZuzorSettings)
        return invalid("List 1 to " + std::to_string(kMaxZuzorSettings) + " settings to try in zuzor.");
    auto space = parse_zuzor(*zuzor);
    if (!space) return space.error();
    args.zuzor = std::move(*space);

    if (auto it = payload.find("objective"); it != payload.end() && it->is_string())
        args.objective = std::string(trim_white(it->get_ref<const std::string&>()));
    if (auto it = payload.find("maximize"); it != payload.end() && it->is_boolean()) args.maximize = it->get<bool>();
    if (auto it = payload.find("method"); it != payload.end() && it->is_string()) args.grid = *it == "grid";
    args.seed = static_cast<std::uint64_t>(whole_arg(payload, "seed", 1));
    if (args.objective.empty()) return invalid("Say which number to improve, for example metrics.f1.");

    if (args.grid) {
        std::uint64_t combinations = 1;
        for (const auto& [name, setting] : args.zuzor.settings) {
            if (setting.range)
                return invalid("A grid search needs a list of values or a step for \"" + name +
                               "\". Use random search for a range.");
            const std::uint64_t n = setting.values.size();
            // Dividing first detects a product that would overflow, and the count then sticks at
            // the maximum instead of wrapping to a small number that might fit the budget. The
            // division needs n to be at least 1. Settings with 7, 4 and 3 values give 84
            // combinations, too many for the default budget of 50.
            combinations = combinations > std::numeric_limits<std::uint64_t>::max() / n
                               ? std::numeric_limits<std::uint64_t>::max()
                               : combinations * n;
        }
        if (combinations > args.budget)
            return invalid("The grid has " + std::to_string(combinations) + " combinations, more than the budget of " +
                           std::to_string(args.budget) + ". Raise the budget (up to " +
                           std::to_string(kMaxOptimizerBudget) + ") or use random search.");
    }
    return args;
}

Result<void> check_optimizer_job(const Context& ctx, NewDoc& job) {
    auto kind = job.data.find("kind");
    if (kind == job.data.end() || !kind->is_string() || *kind != "optimizer.run") return {};
    auto payload = job.data.find("payload");
    // A missing payload is checked as null, which counts as an empty object. The parsed arguments
    // are dropped and the job is stored as it came.
    auto checked = check_optimizer_args(ctx, payload == job.data.end() ? Json(nullptr) : *payload);
    if (!checked) return checked.error();
    return {};
}

// Walks down the dotted path and creates what is lacking: setting "variables.x" to 2 in
// {"expression": "x"} adds "variables": {"x": 2}. A non-object in the middle of the path is
// replaced by an empty object, losing its old value.
void set_setting_path(Json& args, const std::string& name, Json value) {
    const std::vector<std::string> pieces = dotted_pieces(name);
    Json* at = &args;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        Json& next = (*at)[pieces[i]];
        if (!next.is_object()) next = Json::object();
        at = &next;
    }
    (*at)[pieces.back()] = std::move(value);
}

// Returns the number, or a message saying why there is none. In an array a piece is read as a
// zero-based position, so "rows.0.score" takes the first row. Infinities and NaN are reported as
// not a number, which keeps them out of the sort in run_optimizer.
std::variant<double, std::string> read_objective(const Json& answer, const std::string& objective) {
    const Json* at = &answer;
    for (const std::string& piece : dotted_pieces(objective)) {
        const Json* next = nullptr;
        if (at->is_array()) {
            auto position = parse_uint64_text(piece);
            if (position && *position < at->size()) next = &(*at)[static_cast<std::size_t>(*position)];
        } else if (at->is_object()) {
            if (auto it = at->find(piece); it != at->end()) next = &*it;
        }
        if (!next) return "the answer has nothing at \"" + objective + "\"";
        at = next;
    }
    if (at->is_number()) {
        const double v = at->get<double>();
        if (std::isfinite(v)) return v;
    }
    return "the value at \"" + objective + "\" is not a number";
}

Result<Json> run_optimizer(JobContext& job) {
    auto ctx = job_owner_context(job);
    if (!ctx) return ctx.error();
    auto args = check_optimizer_args(*ctx, doc_value(job.job, "payload").value_or(Json(nullptr)));
    if (!args) return args.error();

    std::vector<Json> candidates;
    if (args->grid) {
        const std::uint64_t size = grid_size(args->zuzor);
        for (std::uint64_t k = 0; k < size; ++k) candidates.push_back(grid_settings(args->zuzor, k));
    } else {
        // One generator serves the whole list, so each try continues the sequence; making it anew
        // inside the loop would repeat the same settings every time.
        SplitMix64 random{args->seed};
        for (std::uint64_t t = 0; t < args->budget; ++t) candidates.push_back(random_settings(args->zuzor, random));
    }

    const Command* target = ctx->engine->registry.command(args->target);
    std::vector<Trial> trials;
    Json errors = Json::array();
    std::uint64_t failed = 0;
    const std::size_t n = candidates.size();
    for (std::size_t t = 0; t < n; ++t) {
        // Progress is reported before each try, so with 50 candidates the eleventh starts at 0.2.
        // An error from the report ends the run and discards the scores so far.
        auto progress = set_job_progress(job, static_cast<double>(t) / static_cast<double>(n),
                                         "Tried " + std::to_string(t) + " of " + std::to_string(n) + " settings");
        if (!progress) return progress.error();
        // Each try starts from a fresh copy, so nothing set by one candidate carries over to the
        // next. Candidate values are written afterwards and override base_args on the same path.
        Json call = args->base_args;
        for (const auto& [name, value] : candidates[t].items()) set_setting_path(call, setting_path(*target, name), value);
        auto answer = execute_command(*ctx, args->target, call);
        std::variant<double, std::string> score =
            answer ? read_objective(*answer, args->objective) : std::variant<double, std::string>(answer.error().message);
        if (auto* s = std::get_if<double>(&score)) {
            trials.push_back(Trial{std::move(candidates[t]), *s});
            continue;
        }
        // Counts all failures, while the error list keeps only the first kOptimizerErrors of them;
        // evaluated plus failed equals the number of candidates.
        ++failed;
        // A command's message may repeat the caller's own long arguments; ten records bound the count only.
        if (errors.size() < kOptimizerErrors)
            errors.push_back(Json{{"params", std::move(candidates[t])},
                                  {"error", truncate_text(std::get<std::string>(score), kOptimizerErrorChars)}});
    }
    if (trials.empty())
        return invalid("None of the " + std::to_string(failed) + " tries gave a number at \"" + args->objective +
                       "\". Check the command name, the settings and the objective.");
    // For maximizing, the operands are swapped rather than the result negated, because a negated
    // comparison would call equal scores ordered both ways and break the sort. Scores 3, 5, 5 come
    // out as second, third, first, so the earliest of equal tries is the best.
    std::stable_sort(trials.begin(), trials.end(), [&](const Trial& a, const Trial& b) {
        return args->maximize ? score_before(b.score, a.score) : score_before(a.score, b.score);
    });
    Json top = Json::array();
    for (std::size_t i = 0; i < trials.size() && i < kOptimizerTrials; ++i) top.push_back(trial_json(trials[i]));
    return Json{{"best", trial_json(trials.front())},
                {"trials", std::move(top)},
                {"evaluated", trials.size()},
                {"failed", failed},
                {"errors", std::move(errors)}};
}

}  // namespace vuo
