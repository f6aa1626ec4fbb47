// The analytics module: its job kinds and commands, each pointing at the function that does the work,
// and the calculator.
#include "modules/compute/commands.h"

#include <cmath>

#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/compute/analyses.h"
#include "modules/compute/optimizer.h"
#include "modules/compute/queue.h"
#include "modules/geo/formula.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// One message serves both a failed parse and a failed evaluation in evaluate_expression, so a
// caller cannot tell from the text which of the two stopped it.
constexpr const char* kNotWorkedOut =
    "That expression could not be worked out. Check the spelling, the brackets, and that every name has a number.";

// All six job kinds below are built here, which is what gives them the same "compute:write"
// permission. A kind made directly with new_job_kind would have to set that permission itself. The
// arguments are taken by value and moved on, so the long help texts and field lists are handed
// over rather than copied again.
JobKind analysis_kind(std::string name, std::string title, std::string help, JobRunner runner,
                      std::vector<Field> fields) {
    JobKind kind = job_kind_permission(new_job_kind(std::move(name), std::move(title), std::move(runner)),
                                       "compute:write");
    kind.help = std::move(help);
    kind.args = std::move(fields);
    return kind;
}

// Attaches the help text to a field and hands the field back, so that required or with_default can
// wrap the result within one initializer list.
Field arg(Field field, std::string help) { return field_help(std::move(field), std::move(help)); }

JobKind summary_kind() {
    return analysis_kind("analytics.summary", "Summarise a source",
                         "Statistics of a number, overall or for each value of another property.", summary_job_runner,
                         {
                             required(arg(ref_field("source", "sources"), "The source to summarise")),
                             arg(text_field("field"),
                                 "The number property to calculate statistics for. Leave empty to only count."),
                             arg(text_field("group_by"), "A property whose values split the features into groups"),
                             arg(tags_field("stats"), "Any of count, sum, mean, min, max, median. Empty means all."),
                         });
}

JobKind zonal_kind() {
    return analysis_kind("analytics.zonal", "Statistics by zone",
                         "Counts the points inside each zone (polygon) and adds up a value.", run_zonal,
                         {
                             required(arg(ref_field("points", "sources"), "The source of points")),
                             required(arg(ref_field("zones", "sources"), "The source of polygons")),
                             arg(text_field("value_field"), "A number property of the points to calculate statistics for"),
                             arg(tags_field("stats"), "Any of sum, mean, min, max, median. Empty means all."),
                             arg(text_field("output_name"), "The name of the new source"),
                         });
}

// The default of 1.0 km repeats the value density_job_runner starts from when cell_km is absent,
// and the 0.1 in the help repeats its kMinCellKm; change them together. With a weight_field,
// density_point leaves out a feature that lacks a finite number there instead of adding it as
// zero.
JobKind density_kind() {
    return analysis_kind("analytics.density", "Density grid", "Counts features in a square grid laid over the source.",
                         density_job_runner,
                         {
                             required(arg(ref_field("source", "sources"), "The source to count")),
                             with_default(arg(float_field("cell_km"), "Width of a grid cell in km (at least 0.1)"), 1.0),
                             arg(text_field("weight_field"), "A number property to add up instead of counting"),
                             arg(text_field("output_name"), "The name of the new source"),
                         });
}

// The default match distance of 0.025 km is 25 metres: with it, two features 10 metres apart are
// close enough to count as one, and two 40 metres apart are not.
JobKind change_kind() {
    return analysis_kind(
        "analytics.change", "Find changes",
        "Compares two versions of a source and marks what was added, removed or moved.", change_job_runner,
        {
            required(arg(ref_field("before", "sources"), "The older source")),
            required(arg(ref_field("after", "sources"), "The newer source")),
            with_default(arg(float_field("match_km"), "How close (km) two features must be to count as the same one"),
                         0.025),
            arg(text_field("key_field"),
                "A property that identifies a feature, such as an id. Leave empty to match by place."),
            arg(text_field("output_name"), "The name of the new source"),
        });
}

// The distance has no default and must be given, since what counts as close depends on the data,
// while the cluster size falls back to 4 points.
JobKind cluster_kind() {
    return analysis_kind("analytics.cluster", "Find clusters", "Groups points that lie close together (DBSCAN).",
                         run_cluster,
                         {
                             required(arg(ref_field("source", "sources"), "The source of points")),
                             required(arg(float_field("eps_km"), "How close (km) points must be to belong together")),
                             with_default(arg(int_field("min_points"), "How many points make a cluster"), 4),
                             arg(text_field("output_name"), "The name of the new source"),
                         });
}

// The name "optimizer.run" is also compared as text in check_optimizer_job, so renaming the kind
// only here would let its jobs be created without that check. The defaults for budget (50) and
// seed (1) are repeated as fallbacks in check_optimizer_args, and the budget range in the help has
// to agree with kMaxOptimizerBudget. Of the two methods, only the exact text "grid" is recognised
// there; another string means random.
JobKind optimizer_kind() {
    return analysis_kind(
        "optimizer.run", "Find the best settings",
        "Runs a read-only command many times with different settings and keeps the best.",
        [](JobContext& job) { return run_optimizer(job); },
        {
            required(arg(text_field("target"), "The command to run, such as compute.evaluate_expression")),
            arg(json_field("base_args"), "Settings that stay the same, for example {\"expression\": \"-(x-3)^2\"}"),
            required(arg(json_field("zuzor"), "What to try for each setting: {\"x\": {\"min\": 0, \"max\": 6, \"step\": 1}}")),
            required(arg(text_field("objective"),
                         "Where the number to improve is in the command's answer, such as metrics.f1")),
            with_default(arg(bool_field("maximize"), "Look for the biggest number. Turn off to look for the smallest."),
                         true),
            with_default(arg(enum_field("method", {"grid", "random"}), "Grid tries every combination, random tries samples"),
                         "random"),
            with_default(arg(int_field("budget"), "How many tries at most (1 to 500)"), 50),
            with_default(arg(int_field("seed"), "The same seed repeats the same random search"), 1),
        });
}

// Builds a command in one call, passing it by move through each step. The permission is a
// parameter here, unlike in analysis_kind, because the commands below differ: two read and one
// writes.
Command compute_command(std::string name, std::string title, std::string help, CommandHandler handler,
                        std::vector<Field> fields, std::string permission) {
    Command c = command_help(new_command(std::move(name), std::move(title), std::move(handler)), std::move(help));
    c = command_args(std::move(c), std::move(fields));
    return command_permission(std::move(c), std::move(permission));
}

}  // namespace

// Works in stages that each stop at the first problem: the expression's text, the shape of the
// variables, their values, their names, then parsing and evaluation. Bad input comes back as an
// invalid error with a message for the user. For example, 2 * (3 + 4) without variables gives a
// score of 14.
Result<Json> evaluate_expression(const Context&, const Json& args) {
    // This is a view that borrows its characters, so the text must outlive it; args is held by
    // reference for the whole call. A missing or non-string expression leaves the view empty and
    // gets the same answer as blank text.
    std::string_view expression;
    if (auto it = args.find("expression"); it != args.end() && it->is_string())
        expression = trim_white(it->get_ref<const std::string&>());
    if (expression.empty()) return invalid("Type an expression to work out, for example 2 * (3 + 4).");
    // The length is counted in code points, not bytes, so accented letters cost no more than plain
    // ones. Exactly kMaxExpressionChars is still accepted.
    if (code_point_length(expression) > kMaxExpressionChars)
        return invalid("The expression is too long. Keep it under " + std::to_string(kMaxExpressionChars) +
                       " characters.");

    // An absent or null "variables" means no variables. The pointer then refers to this empty
    // object, which therefore has to live as long as the function body; otherwise it points into
    // args and nothing is copied.
    const Json none = Json::object();
    const Json* variables = &none;
    if (auto it = args.find("variables"); it != args.end() && !it->is_null()) variables = &*it;
    // The type is tested before the size, because size() of a number or a string is 1 and would
    // pass the limit. Exactly kMaxExpressionVariables entries are allowed.
    if (!variables->is_object() || variables->size() > kMaxExpressionVariables)
        return invalid("variables must be an object of up to " + std::to_string(kMaxExpressionVariables) +
                       " numbers, such as {\"x\": 3}.");
    // Every value is checked before any name is taken.
    for (const auto& [name, value] : variables->items())
        if (!value.is_number()) return invalid("The variable \"" + name + "\" must be a number.");
    // The two lists run in parallel: values[i] belongs to names[i]. Parsing sees only the names
    // and evaluation only the values, so both must be filled in the same order, with nothing
    // skipped in one alone.
    std::vector<std::string> names;
    std::vector<double> values;
    for (const auto& [name, value] : variables->items()) {
        if (!is_input_name(name)) return invalid("\"" + name + "\" cannot be used as a variable name.");
        names.push_back(name);
        // Integers become doubles here, so a variable x given as 3 enters the formula as 3.0, and
        // whole numbers beyond 2^53 may be rounded.
        values.push_back(value.get<double>());
    }

    auto formula = parse_formula_names(expression, names);
    if (!formula) return invalid(kNotWorkedOut);
    FormulaContext fctx;
    auto result = eval_formula_values(*formula, fctx, values);
    if (!result) return invalid(kNotWorkedOut);
    // Evaluation can succeed and still give an infinity or NaN. JSON has no way to write either,
    // so they are refused here rather than returned as a score.
    if (!std::isfinite(*result))
        return invalid("That expression does not give a usable number (for example, it divides by zero).");
    // An optimizer run that targets this command names "score" as its objective, so the key is
    // part of what callers depend on.
    return Json{{"score", *result}};
}

void register_compute(Registry& reg) {
    add_job_kind(reg, summary_kind());
    add_job_kind(reg, zonal_kind());
    add_job_kind(reg, density_kind());
    add_job_kind(reg, change_kind());
    add_job_kind(reg, cluster_kind());
    add_job_kind(reg, optimizer_kind());
    // The hook runs before a job is created, so an optimizer job with bad settings is refused at
    // once instead of failing later in the queue. It sees jobs of the other kinds too and lets
    // them through.
    extend_resource(reg, "jobs", [](Resource& r) { r.before_create.push_back(check_optimizer_job); });
    // The permission ending in ":read" is what allows the optimizer to use this command as a
    // target. The json field named "variables" matters as well: setting_path looks for exactly
    // that name and kind before it turns a bare setting such as x into variables.x.
    add_command(reg, compute_command("compute.evaluate_expression", "Calculator",
                                     "Works out a math expression. Whole numbers divide as whole numbers: write 1.0 / "
                                     "2.0 to get 0.5.",
                                     [](const Context& ctx, const Json& args) { return evaluate_expression(ctx, args); },
                                     {
                                         required(arg(text_field("expression"), "For example -(x - 3)^2")),
                                         arg(json_field("variables"), "Numbers for the names used, for example {\"x\": 2}"),
                                     },
                                     "compute:read"));
    add_command(reg, compute_command("compute.queue", "Job queue",
                                     "How many jobs wait, run, finished or failed, and how each kind of job is doing.",
                                     [](const Context& ctx, const Json& args) { return job_queue_counts(ctx, args); },
                                     {}, "compute:read"));
    // Cancelling changes jobs, hence "compute:write", which also keeps this command from being an
    // optimizer target.
    add_command(reg, compute_command("compute.cancel_queued", "Cancel waiting jobs",
                                     "Cancels the jobs that have not started yet, of one kind if you name it.",
                                     [](const Context& ctx, const Json& args) { return cancel_queued_jobs(ctx, args); },
                                     {arg(text_field("kind"), "Only cancel jobs of this kind, such as analytics.density")},
                                     "compute:write"));
}

}  // namespace vuo
