// The ingestion job kinds and the preview command as the catalogue describes them, and the argument
// checks of queueing and command calls that stand in front of their runners.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/jobs_view/jobs_view.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"

using namespace vuo;

namespace {

// The import preset kind the preset arguments point at, while the sources area does not declare it.
void declarations_test_presets(Registry& reg) {
    // An existing declaration of the kind wins. The one below is added only when the lookup finds
    // nothing, so this function can be given to any registry without declaring the kind twice.
    if (reg.resource("mapping_presets")) return;
    add_resource(reg, resource_fields(new_resource("mapping_presets", "import preset", "Import presets"),
                                      {text_field("name"), text_field("format"), json_field("mapping"),
                                       text_field("delimiter"), int_field("skip_rows")}));
}

// One expected argument of a job kind or command. expect_args reads values_or_target only for the
// kinds "enum" and "ref", so the null that other rows hold there checks nothing. A null
// default_value does count: the described default must then be null too.
struct ArgWant {
    const char* name;
    const char* kind;
    bool required;
    const char* help;
    Json default_value;
    Json values_or_target;  // enum: the values; ref: the target text; else null
};

// The arguments that ingest.file and ingest.url have in common, in the order they are described.
// The order is part of the check, because expect_args compares by position. Only "mode" has a
// default that is not null.
const ArgWant kLoadArgs[] = {
    {"source", "ref", false, "An existing source to load into. Give this or \"new_source\".", nullptr, "sources"},
    {"new_source", "json", false, "A source to create: {name, kind, category, description}. Give this or \"source\".",
     nullptr, nullptr},
    {"format", "enum", false, "Leave empty to decide from the file name and its first bytes.", nullptr,
     Json::array({"geojson", "csv", "json", "package", "grid", "geotiff"})},
    {"preset", "ref", false, "A saved import preset to start from.", nullptr, "mapping_presets"},
    {"mapping", "json", false, "Which columns hold the position, id, label and properties.", nullptr, nullptr},
    {"mode", "enum", false, "Add to the source, or replace what is in it.", "append", Json::array({"append", "replace"})},
    {"delimiter", "text", false, "The character that separates the columns of a CSV file. Leave empty to find it.",
     nullptr, nullptr},
    {"skip_rows", "int", false, "Lines to skip before the header line.", nullptr, nullptr},
};

// Compares by position, so the right arguments in another order fail. A failed ASSERT here returns
// from this helper only, and the calling test goes on to its next case.
void expect_args(const Json& described, const std::vector<ArgWant>& want, const std::string& name) {
    const Json& args = described["args"];
    // Must come before the loop: with fewer arguments than wanted, args[i] would read past the end
    // of the array.
    ASSERT_EQ(args.size(), want.size()) << name << ": " << args.dump();
    for (std::size_t i = 0; i < want.size(); ++i) {
        const Json& a = args[i];
        const ArgWant& w = want[i];
        std::string where = name + "." + w.name;
        EXPECT_EQ(a["name"], w.name) << where;
        EXPECT_EQ(a["kind"], w.kind) << where;
        EXPECT_EQ(a["required"], w.required) << where;
        EXPECT_EQ(a["help"], w.help) << where;
        EXPECT_EQ(a["default"], w.default_value) << where;
        // Both sides would be plain pointers without the std::string, and the comparison would be
        // of addresses instead of text.
        if (std::string(w.kind) == "enum") {
            EXPECT_EQ(a["values"], w.values_or_target) << where;
        }
        if (std::string(w.kind) == "ref") {
            EXPECT_EQ(a["target"], w.values_or_target) << where;
        }
        // ArgWant has no field for these flags, so each must be false for every argument. An
        // argument that turns one on needs a new field in the table first.
        for (const char* flag : {"list", "search", "readonly", "unique"}) EXPECT_EQ(a[flag], false) << where << " " << flag;
    }
}

// Puts the argument that differs between the two load kinds at index 0 and the shared ones after
// it. One plus the eight rows of kLoadArgs makes nine arguments, in the order expect_args needs.
std::vector<ArgWant> with_load_args(ArgWant first) {
    std::vector<ArgWant> out{first};
    for (const auto& a : kLoadArgs) out.push_back(a);
    return out;
}

// Checks the same names from two sides: the texts and arguments through ops_describe, as a caller
// sees them, then permission, internal flag and group of the job kinds straight from the registry.
TEST(IngestDeclarationsTest, DescribesTheJobKindsAndThePreview) {
    TestKit kit = start_test_kit(declarations_test_presets);
    Context admin = kit_admin_context(kit);
    struct Case {
        const char* name;
        const char* type;
        const char* title;
        const char* help;
        const char* permission;  // commands only
        std::vector<ArgWant> args;
    };
    const std::vector<Case> cases = {
        {"ingest.file", "job_kind", "Load a file",
         "Reads a stored file and loads it into a source. Costs credits by file size.", nullptr,
         with_load_args({"file", "file", true, "The stored file to read.", nullptr, nullptr})},
        {"ingest.url", "job_kind", "Load a file from the web",
         "Downloads a file from a web address, stores it, and loads it into a source.", nullptr,
         with_load_args({"url", "url", true, "The web address of the file.", nullptr, nullptr})},
        {"ingest.package", "job_kind", "Import a package",
         "Reads a package file and creates its sources, areas of interest and import presets.", nullptr,
         {{"file", "file", true, "The stored package file.", nullptr, nullptr}}},
        {"export.source", "job_kind", "Export a source",
         "Writes a source into a file you can download: GeoJSON, CSV or a package.", nullptr,
         {{"source", "ref", true, "The source to export.", nullptr, "sources"},
          {"format", "enum", false, "", "geojson", Json::array({"geojson", "csv", "package"})},
          {"bbox", "json", false, "Only export what touches this box: [west, south, east, north].", nullptr, nullptr}}},
        {"export.package", "job_kind", "Export a package",
         "Puts several sources, and optionally all areas of interest and import presets, into one package file.",
         nullptr,
         {{"sources", "tags", true, "The sources to include, at most 20.", nullptr, nullptr},
          {"include_aois", "bool", false, "Also include every area of interest and import preset.", false, nullptr}}},
        {"ingest.preview", "command", "Preview a file",
         "Shows how a file would be read, so you can check the columns before loading it.", "ingestion:read",
         {{"file", "file", true, "The stored file to look at.", nullptr, nullptr},
          {"format", "enum", false, "", nullptr, Json::array({"geojson", "csv", "json", "package", "grid", "geotiff"})},
          {"rows", "int", false, "How many rows to show: 20 by default, at most 100.", nullptr, nullptr},
          {"preset", "ref", false, "", nullptr, "mapping_presets"},
          {"mapping", "json", false, "", nullptr, nullptr},
          {"delimiter", "text", false, "", nullptr, nullptr},
          {"skip_rows", "int", false, "", nullptr, nullptr}}},
    };
    for (const auto& c : cases) {
        // A failed description ends the whole test, since the lines below dereference the result.
        auto described = ops_describe(admin, c.name);
        ASSERT_TRUE(described) << c.name << ": " << described.error().message;
        EXPECT_EQ((*described)["type"], c.type) << c.name;
        EXPECT_EQ((*described)["title"], c.title) << c.name;
        EXPECT_EQ((*described)["help"], c.help) << c.name;
        // Job kinds carry a null here and are skipped; their permissions are compared in the table
        // after this loop.
        if (c.permission) {
            EXPECT_EQ((*described)["permission"], c.permission) << c.name;
        }
        expect_args(*described, c.args, c.name);
    }
    const Registry& reg = kit.engine->registry;
    const std::pair<const char*, const char*> permissions[] = {
        {"ingest.file", "sources:write"}, {"ingest.url", "sources:write"}, {"ingest.package", "sources:write"},
        {"export.source", "sources:read"}, {"export.package", "sources:read"}};
    for (const auto& [kind, permission] : permissions) {
        // Asserted, not expected, because the next two lines follow the returned pointer.
        ASSERT_TRUE(reg.job_kind(kind)) << kind;
        EXPECT_EQ(reg.job_kind(kind)->permission, permission) << kind;
        EXPECT_FALSE(reg.job_kind(kind)->internal) << kind;
        // rfind with position 0 matches at the start only, so it is a prefix test: "ingest.url"
        // gives 0 and must be in "ingestion", while "export.source" gives npos and must be in
        // "analytics".
        EXPECT_EQ(job_group(kind), std::string(kind).rfind("ingest.", 0) == 0 ? "ingestion" : "analytics") << kind;
    }
    EXPECT_FALSE(reg.command("ingest.preview")->public_);
}

// Covers two gates in turn: the payload check of jobs.enqueue, which must leave no job behind, and
// the permission check of a command, which must come before its runner does anything.
TEST(IngestDeclarationsTest, QueueingChecksPayloadsFirst) {
    TestKit kit = start_test_kit(declarations_test_presets);
    Context admin = kit_admin_context(kit);
    // Counts the rows themselves, so a job would be seen whatever its status. A failed query gives
    // -1, a number count(*) never returns.
    auto count_jobs = [&] {
        auto rows = db_query_rows(*kit.engine->db, "select count(*) from docs where kind='jobs'", {});
        return rows && !rows->empty() ? std::get<std::int64_t>((*rows)[0][0]) : std::int64_t{-1};
    };
    auto before = count_jobs();
    struct Case {
        Json args;
        const char* error;
    };
    // Each payload lacks its one required argument. The second also carries a valid "format",
    // which shows that a good optional value does not make up for the missing file.
    const Case cases[] = {
        {{{"kind", "ingest.url"}, {"payload", Json::object()}}, "job ingest.url: \"url\" is required"},
        {{{"kind", "ingest.file"}, {"payload", {{"format", "csv"}}}}, "job ingest.file: \"file\" is required"},
    };
    for (const auto& c : cases) {
        // The refusal is the answer of jobs.enqueue itself. The message names the job kind first,
        // so a caller can tell it from a complaint about the arguments of jobs.enqueue.
        auto queued = execute_command(admin, "jobs.enqueue", c.args);
        ASSERT_FALSE(queued) << c.args.dump();
        EXPECT_EQ(queued.error().kind, ErrorKind::invalid);
        EXPECT_EQ(queued.error().message, c.error);
    }
    // Unchanged after both refusals: the payload is checked before a job document is written.
    EXPECT_EQ(count_jobs(), before);

    // The permissions are overwritten by hand, leaving this user with sources:read alone. No file
    // "x" exists, so "forbidden" instead of "not found" proves that the permission is checked
    // before the file is looked up.
    Context reader = kit_user_context(kit, {});
    reader.actor.permissions = {"sources:read"};
    auto refused = execute_command(reader, "ingest.preview", {{"file", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (ingestion:read)");

    // An allowed call reaches the preview, which looks for the file.
    auto missing = execute_command(admin, "ingest.preview", {{"file", "x"}});
    // The same argument as the refused call, with only the actor changed, now ends in not_found.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

}  // namespace
