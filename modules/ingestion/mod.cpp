// The ingestion area: five job kinds and one command, no resources, hooks, listeners or ticks.
#include "modules/ingestion/ingestion.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Shared by the loads and the preview, so a format added here is offered by both.
const std::vector<std::string> kLoadFormats = {"geojson", "csv", "json", "package", "grid", "geotiff"};

Field described(Field field, std::string help) { return field_help(std::move(field), std::move(help)); }

// The eight arguments both loads share, after their own first one; the kind then needs "sources:write".
JobKind add_load_fields(JobKind kind) {
    // Neither this nor "new_source" is marked required, because a caller gives one of the two. The
    // declaration itself does not enforce the choice; only the help texts state it.
    kind.args.push_back(described(ref_field("source", "sources"),
                                  "An existing source to load into. Give this or \"new_source\"."));
    kind.args.push_back(described(json_field("new_source"),
                                  "A source to create: {name, kind, category, description}. Give this or \"source\"."));
    // Has no default, so an omitted format can be told apart from a chosen one.
    kind.args.push_back(described(enum_field("format", kLoadFormats),
                                  "Leave empty to decide from the file name and its first bytes."));
    // This, "mapping", "delimiter" and "skip_rows" are the names read_import_options looks up;
    // renaming one here alone would make its value go unnoticed there.
    kind.args.push_back(described(ref_field("preset", "mapping_presets"), "A saved import preset to start from."));
    kind.args.push_back(described(json_field("mapping"), "Which columns hold the position, id, label and properties."));
    // With "append" as the default, replacing a source's rows has to be asked for by name.
    kind.args.push_back(described(with_default(enum_field("mode", {"append", "replace"}), "append"),
                                  "Add to the source, or replace what is in it."));
    kind.args.push_back(described(text_field("delimiter"),
                                  "The character that separates the columns of a CSV file. Leave empty to find it."));
    kind.args.push_back(described(int_field("skip_rows"), "Lines to skip before the header line."));
    return job_kind_permission(std::move(kind), "sources:write");
}

// Sets the name, title, runner and help only; each builder below adds its own arguments and
// permission.
JobKind job_kind(const char* name, const char* title, const char* help, JobRunner runner) {
    JobKind kind = new_job_kind(name, title, std::move(runner));
    kind.help = help;
    return kind;
}

// Shares run_ingest with the web load; the flag says whether the file has to be downloaded first,
// and here it is already stored.
JobKind ingest_file_kind() {
    JobKind kind = job_kind("ingest.file", "Load a file",
                            "Reads a stored file and loads it into a source. Costs credits by file size.",
                            [](JobContext& job) { return run_ingest(job, false); });
    // Assigns the whole list, so it has to come before add_load_fields, which appends to it. The
    // other way round, the shared arguments would be lost.
    kind.args = {described(required(file_field("file")), "The stored file to read.")};
    return add_load_fields(std::move(kind));
}

JobKind ingest_url_kind() {
    JobKind kind = job_kind("ingest.url", "Load a file from the web",
                            "Downloads a file from a web address, stores it, and loads it into a source.",
                            [](JobContext& job) { return run_ingest(job, true); });
    kind.args = {described(required(url_field("url")), "The web address of the file.")};
    return add_load_fields(std::move(kind));
}

// Takes none of the shared load arguments: the package itself says which sources to create, so
// there is no target, mapping or mode to choose. The permission is therefore set here and not by
// add_load_fields.
JobKind ingest_package_kind() {
    JobKind kind = job_kind("ingest.package", "Import a package",
                            "Reads a package file and creates its sources, areas of interest and import presets.",
                            import_package);
    kind.args = {described(required(file_field("file")), "The stored package file.")};
    return job_kind_permission(std::move(kind), "sources:write");
}

// Offers fewer formats than kLoadFormats: "json", "grid" and "geotiff" can be named for a load but
// not for an export. It asks for "sources:read", where the loads ask for "sources:write".
JobKind export_source_kind() {
    JobKind kind = job_kind("export.source", "Export a source",
                            "Writes a source into a file you can download: GeoJSON, CSV or a package.", export_source);
    kind.args = {
        described(required(ref_field("source", "sources")), "The source to export."),
        with_default(enum_field("format", {"geojson", "csv", "package"}), "geojson"),
        described(json_field("bbox"), "Only export what touches this box: [west, south, east, north]."),
    };
    return job_kind_permission(std::move(kind), "sources:read");
}

// One switch covers both areas and presets, and both stay out unless it is set. The 20 in the help
// text repeats kPackageSourceLimit from package.h by hand, so a change to that limit has to be
// made here too.
JobKind export_package_kind() {
    JobKind kind = job_kind("export.package", "Export a package",
                            "Puts several sources, and optionally all areas of interest and import presets, into "
                            "one package file.",
                            export_package);
    kind.args = {
        described(required(tags_field("sources")), "The sources to include, at most 20."),
        described(with_default(bool_field("include_aois"), false),
                  "Also include every area of interest and import preset."),
    };
    return job_kind_permission(std::move(kind), "sources:read");
}

// Takes the same reading options as a load, under the same names, so that what was tried in a
// preview can be sent on unchanged. The 20 and 100 rows appear only in the help text; the field
// carries neither a default nor a range. Its permission is "ingestion:read", not one of the
// "sources" permissions that the job kinds use.
Command preview_command() {
    Command command = command_help(new_command("ingest.preview", "Preview a file", preview_file),
                                   "Shows how a file would be read, so you can check the columns before loading it.");
    command = command_args(std::move(command),
                           {
                               described(required(file_field("file")), "The stored file to look at."),
                               enum_field("format", kLoadFormats),
                               described(int_field("rows"), "How many rows to show: 20 by default, at most 100."),
                               ref_field("preset", "mapping_presets"),
                               json_field("mapping"),
                               text_field("delimiter"),
                               int_field("skip_rows"),
                           });
    return command_permission(std::move(command), "ingestion:read");
}

}  // namespace

// A builder above has no effect until its result is added here.
void register_ingestion(Registry& reg) {
    add_job_kind(reg, ingest_file_kind());
    add_job_kind(reg, ingest_url_kind());
    add_job_kind(reg, ingest_package_kind());
    add_job_kind(reg, export_source_kind());
    add_job_kind(reg, export_package_kind());
    add_command(reg, preview_command());
}

}  // namespace vuo
