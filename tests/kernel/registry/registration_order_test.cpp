// The order in which the built-ins and the 33 modules register, held as data. Only the steps whose
// registration is filled in are checked; each module adds its step to kBuiltSteps when it lands, and with
// all 33 the registry's lists equal these tables exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kernel/builtin/builtin.h"
#include "kernel/registry/registry.h"
#include "modules/register_modules.h"

using namespace vuo;

namespace {

// Step 0 stands for the built-ins and 1 to 33 for the modules. Listing a step here makes its table
// rows mandatory, while leaving it out means that anything it registers in a compared list counts
// as unexpected.
const std::set<int> kBuiltSteps = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
// Kernel kinds whose declaration has not landed yet: rows extending them are skipped until it does.
const std::set<std::string> kNotYetDeclared = {};
// Rows of a built step that its later work registers.
const std::set<std::string> kNotYetRegistered = {};

// A text and the step that registers it. Depending on the table, the text is the name of a start
// hook, the prefix of a listener or a permission denied to roles.
struct Named {
    const char* name;
    int step;
};
struct TimedTick {
    const char* name;
    std::uint64_t interval;
    int step;
};
struct Group {
    const char* id;
    const char* title;
    int step;
};
// Describes a change made to a resource by a step. A row with neither action nor field claims only
// that the resource exists, because the kind of change is not recorded in the row.
struct Extension {
    int step;
    const char* resource;
    const char* action;  // an appended action, or null
    const char* field;   // an appended field, or null
};

// Rows of one step must follow the order in which that step registers them, since the test
// compares whole lists and not sets.
const Named kStartHooks[] = {
    {"builtin.roles", 0},          {"builtin.admin", 0},         {"plans.defaults", 1},
    {"system.settings", 7},        {"system.sensitivity_levels", 7}, {"system.pages", 7},
    {"credits.defaults", 8},       {"sources.categories", 10},   {"sources.countries", 10},
    {"sources.basemap", 10},       {"sources.feature_sensitivity", 10}, {"architectures.defaults", 20},
    {"acquisition.demo_provider", 23}, {"acquisition.stac_provider", 23}, {"reports.templates", 29},
    {"assistant.profiles", 33},    {"assistant.skills", 33},
};
const TimedTick kTicks[] = {
    {"access.expire_invitations", 3600, 2}, {"system.maintenance", 86400, 7}, {"credits.monthly", 21600, 8},
    {"credits.low", 3600, 8},               {"acquire.advance", 30, 23},      {"acquire.collect", 30, 23},
    {"maps.geostreams", 30, 27},            {"workflows.schedule", 30, 30},   {"scheduler.run", 30, 32},
};
const Named kListeners[] = {
    {"organizations.created", 8}, {"", 9}, {"job.", 11}, {"job.succeeded", 27}, {"", 30},
};
// Sign-in checks are compared by step alone, so this table is a plain list of numbers.
const int kSignInSteps[] = {5};
// The step only decides whether a row is expected. The comparison itself looks at id, title and
// order.
const Group kGroups[] = {
    {"access", "People & access", 0}, {"data", "Data", 0},           {"acquisition", "Acquisition", 0},
    {"labeling", "Labeling", 0},      {"ai", "AI & models", 0},      {"maps", "Maps & media", 0},
    {"reports", "Reports & workflows", 0}, {"assistant", "Assistant", 0}, {"system", "System", 0},
};
const Named kRoleDenials[] = {{"llm_profiles:*", 33}, {"agent_skills:write", 33}};
// A resource appears once for each change, so categories has three rows from step 10. The rows are
// searched for one at a time, so their order within a step does not matter.
const Extension kExtensions[] = {
    {1, "organizations", "set_plan", nullptr}, {1, "users", nullptr, nullptr},   {1, "files", nullptr, nullptr},
    {7, "jobs", nullptr, nullptr},             {10, "sources", nullptr, nullptr}, {10, "map_servers", nullptr, nullptr},
    {10, "mapping_presets", nullptr, nullptr}, {10, "countries", nullptr, nullptr}, {10, "categories", nullptr, nullptr},
    {10, "categories", nullptr, "guide"},      {10, "categories", nullptr, "properties"},
    {10, "sources", "duplicate", nullptr},     {10, "map_servers", "check", nullptr}, {11, "jobs", nullptr, nullptr},
    {19, "jobs", nullptr, nullptr},
};

bool built(int step) { return kBuiltSteps.count(step) > 0; }

// Builds a new registry for each test, with the built-ins first and the modules after them. The
// step is set to 0 beforehand, so entries from the built-ins are recorded under the number the
// tables use for them.
Registry registered() {
    Registry reg;
    reg.step = 0;
    register_builtins(reg);
    register_modules(reg);
    return reg;
}

// Pins the size of each table, so that a row cannot be lost or added by accident. A deliberate
// change to a table needs its count changed here as well.
TEST(RegistrationOrderTest, TablesHoldTheWholeOrder) {
    EXPECT_EQ(std::size(kStartHooks), 17u);
    EXPECT_EQ(std::size(kTicks), 9u);
    EXPECT_EQ(std::size(kListeners), 5u);
    EXPECT_EQ(std::size(kSignInSteps), 1u);
    EXPECT_EQ(std::size(kGroups), 9u);
    EXPECT_EQ(std::size(kRoleDenials), 2u);
    EXPECT_EQ(std::size(kExtensions), 15u);
    // Every table is in step order, so filtering keeps registration order.
    auto steps_sorted = [](const auto& table) {
        // Compares steps only, so rows that share a step pass in any order here. Their exact order
        // is settled by the comparison with the registry in the next test.
        return std::is_sorted(std::begin(table), std::end(table),
                              [](const auto& a, const auto& b) { return a.step < b.step; });
    };
    EXPECT_TRUE(steps_sorted(kStartHooks));
    EXPECT_TRUE(steps_sorted(kTicks));
    EXPECT_TRUE(steps_sorted(kListeners));
    EXPECT_TRUE(steps_sorted(kExtensions));
}

// Each block collects what the registry holds and what the table expects for the built steps, then
// compares the two as ordered lists. A missing row, an extra one or two swapped ones all fail.
TEST(RegistrationOrderTest, BuiltStepsRegisterExactlyTheirRows) {
    Registry reg = registered();

    std::vector<std::pair<std::string, int>> hooks, want_hooks;
    for (const auto& h : reg.start_hooks) hooks.emplace_back(h.name, h.step);
    for (const auto& h : kStartHooks)
        if (built(h.step) && !kNotYetRegistered.count(h.name)) want_hooks.emplace_back(h.name, h.step);
    EXPECT_EQ(hooks, want_hooks);

    std::vector<std::tuple<std::string, std::uint64_t, int>> ticks, want_ticks;
    for (const auto& t : reg.ticks) ticks.emplace_back(t.name, t.interval, t.step);
    // The interval is part of the comparison, so changing how often a tick runs means changing its
    // table row too.
    for (const auto& t : kTicks)
        if (built(t.step) && !kNotYetRegistered.count(t.name)) want_ticks.emplace_back(t.name, t.interval, t.step);
    EXPECT_EQ(ticks, want_ticks);

    std::vector<std::pair<std::string, int>> listeners, want_listeners;
    for (const auto& l : reg.listeners) listeners.emplace_back(l.prefix, l.step);
    // The name column of this table is matched against the prefix of the listener.
    for (const auto& l : kListeners)
        if (built(l.step) && !kNotYetRegistered.count(l.name)) want_listeners.emplace_back(l.name, l.step);
    EXPECT_EQ(listeners, want_listeners);

    std::vector<int> checks, want_checks;
    for (const auto& c : reg.sign_in_checks) checks.push_back(c.step);
    for (int s : kSignInSteps)
        if (built(s)) want_checks.push_back(s);
    EXPECT_EQ(checks, want_checks);

    std::vector<std::pair<std::string, std::string>> groups, want_groups;
    for (const auto& g : reg.groups) groups.emplace_back(g.id, g.title);
    for (const auto& g : kGroups)
        if (built(g.step)) want_groups.emplace_back(g.id, g.title);
    EXPECT_EQ(groups, want_groups);

    std::vector<std::string> denials, want_denials;
    for (const auto& d : reg.role_denials) denials.push_back(d);
    for (const auto& d : kRoleDenials)
        if (built(d.step) && !kNotYetRegistered.count(d.name)) want_denials.push_back(d.name);
    EXPECT_EQ(denials, want_denials);

    // Extensions leave no list of their own in the registry, so the finished resource is searched
    // for what each row promises. This shows that the action or field is there, not which step
    // added it.
    for (const auto& e : kExtensions) {
        if (!built(e.step)) continue;
        const Resource* r = reg.resource(e.resource);
        if (!r && kNotYetDeclared.count(e.resource)) continue;
        ASSERT_NE(r, nullptr) << "step " << e.step << " extends " << e.resource;
        // The key is written as resource and action joined by a dot, such as "sources.duplicate".
        // Skipping here also passes over the field check of the same row.
        if (e.action && kNotYetRegistered.count(std::string(e.resource) + "." + e.action)) continue;
        if (e.action) {
            ASSERT_FALSE(r->actions.empty()) << e.resource;
            // Looks through all the actions, because later steps may append more after this one.
            bool found = std::any_of(r->actions.begin(), r->actions.end(), [&](const Action& a) { return a.name == e.action; });
            EXPECT_TRUE(found) << e.resource << "." << e.action;
        }
        if (e.field) EXPECT_NE(r->find_field(e.field), nullptr) << e.resource << "." << e.field;
    }
}

}  // namespace

// Checks one job kind in detail, since the tables above do not cover job kinds. The argument names
// are compared in the order they were declared.
TEST(RegistrationOrderTest, ModelStepDeclaresDetectorTraining) {
    Registry reg = registered();
    const JobKind* kind = reg.job_kind("detector.train");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->title, "Teach an object detector");
    EXPECT_EQ(kind->permission, std::optional<std::string>("models:write"));
    std::vector<std::string> fields;
    for (const Field& f : kind->args) fields.push_back(f.name);
    EXPECT_EQ(fields, (std::vector<std::string>{"project", "picture", "name", "model", "epochs"}));
    // The project it reads is declared by the labeling step.
    EXPECT_NE(reg.resource("annotation_projects"), nullptr);
}
