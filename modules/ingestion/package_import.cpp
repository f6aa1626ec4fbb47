// The ingest.package runner: the package is checked whole by the first pass of its reader, then its
// sources are created and filled from a second pass, then its areas and presets, then the events.
#include <set>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "modules/ingestion/export.h"
#include "modules/ingestion/ingestion.h"
#include "modules/ingestion/package.h"

namespace vuo {

namespace {

using NameSet = std::set<std::string>;

// Every name of that kind in the organisation, seen or not; a name stored as anything but a text (a number,
// true) is no clash for a text and is left out rather than failing the read.
Result<NameSet> existing_names(const Context& ctx, const std::string& kind) {
    // Has to come before the query, which dereferences the organization.
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    auto rows = db_query_rows(*ctx.engine->db,
                              "SELECT json_extract(data, '$.name') FROM docs WHERE kind = ?1 AND org = ?2 "
                              "AND json_type(data, '$.name') = 'text'",
                              {kind, *ctx.actor.org_id});
    if (!rows) return rows.error();
    NameSet names;
    for (const auto& row : *rows)
        if (!row.empty())
            if (const auto* text = std::get_if<std::string>(&row[0])) names.insert(*text);
    return names;
}

// Returns the name unchanged when it is free, otherwise the first free number from 2 up: with
// "Roads" and "Roads (2)" taken, "Roads" becomes "Roads (3)". The comparison is exact, so "roads"
// does not clash with "Roads". The set is finite, so the loop ends.
std::string unique_name(const NameSet& names, const std::string& name) {
    if (!names.count(name)) return name;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = name + " (" + std::to_string(n) + ")";
        if (!names.count(candidate)) return candidate;
    }
}

// Needs a text under "name" in the fields. They are taken by value, so the package's own entry
// keeps the name it came with.
Result<void> create_named_document(const Context& ctx, const std::string& kind, Json fields, const NameSet& names) {
    fields["name"] = unique_name(names, fields["name"].get<std::string>());
    auto created = create_doc(ctx, kind, std::move(fields));
    if (!created) return created.error();
    return {};
}

// Counts over the whole package, not per source, so the job's progress does not fall back when the
// next source begins.
struct ImportProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;
};

Result<void> insert_package_features(const JobContext& job, const Context& owner, const Document& source,
                                     std::vector<NewFeature>& rows, ImportProgress& progress) {
    if (!source.org) return source_without_org_error();
    auto stored = insert_features(*owner.engine, *source.org, source.id, owner.actor.user_id, rows);
    if (!stored) return stored.error();
    progress.done += static_cast<std::int64_t>(rows.size());
    // Stored features fill the scale only up to 0.95, since areas and presets are still to come.
    // After 5000 of 20000 features the value is 0.25 * 0.95 = 0.2375. The lower bound of 1 keeps
    // the divisor from being zero.
    double fraction = static_cast<double>(progress.done) / static_cast<double>(std::max<std::int64_t>(progress.total, 1)) * 0.95;
    return set_job_progress(job, fraction,
                            "Loaded " + std::to_string(progress.done) + " of " + std::to_string(progress.total) +
                                " features");
}

}  // namespace

// Runs as the job's owner throughout, so reading the file and creating documents go by the owner's
// context. The order matters: read_package must accept the whole file before the first document is
// created, and the same ByteSource is then read again for the features.
Result<Json> import_package(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    if (auto r = require_permission(*owner, "sources:write"); !r) return r.error();
    Json payload = job_payload_object(job.job);
    Json file_value = payload.contains("file") ? payload["file"] : Json();
    std::string file_id = file_value.is_string() ? file_value.get<std::string>() : "";
    auto opened = open_stored_file(*owner, file_id);
    if (!opened) return opened.error();
    // A missing or negative level counts as 0, and sink.begin writes the level only when it is
    // above 0. Every source made from a restricted file thus carries the file's level.
    std::int64_t sensitivity = std::max<std::int64_t>(doc_int(opened->file, "sensitivity").value_or(0), 0);
    ByteSource bytes = ByteSource::from_blob(std::move(opened->blob));

    auto package = read_package(bytes);
    if (!package) return package.error();
    auto source_names = existing_names(*owner, "sources");
    if (!source_names) return source_names.error();

    // Filled by sink.begin in package order, so created[i] belongs to package->sources[i]. The
    // batches, the end step and the events at the bottom all rely on this.
    std::vector<Document> created;
    ImportProgress progress;
    progress.total = package->features;
    PackageFeatureSink sink;
    sink.begin = [&](std::size_t i) -> Result<void> {
        const PackageSource& entry = package->sources[i];
        // The package's own fields go in first and the members set below overwrite them, so an
        // entry cannot choose its status or format.
        Json data = entry.fields;
        data["name"] = unique_name(*source_names, entry.name);
        data["kind"] = entry.kind;
        // The source stays "loading" until sink.end marks it "ready", after its last batch is
        // stored.
        data["status"] = "loading";
        data["format"] = "package";
        if (sensitivity > 0) data["sensitivity"] = sensitivity;
        auto source = create_doc(*owner, "sources", std::move(data));
        if (!source) return source.error();
        created.push_back(std::move(*source));
        return {};
    };
    // The index is not needed: batches come between a source's begin and end, so the last document
    // created is the one being filled.
    sink.batch = [&](std::size_t, std::vector<NewFeature>& rows) {
        return insert_package_features(job, *owner, created.back(), rows, progress);
    };
    sink.end = [&](std::size_t i) -> Result<void> {
        // Read again so that the "meta" written back builds on what the stored document holds now,
        // not on the copy from its creation.
        auto source = get_doc(*owner, "sources", created.back().id);
        if (!source) return source.error();
        Json meta = source->data.contains("meta") && source->data["meta"].is_object() ? source->data["meta"]
                                                                                      : Json::object();
        // The count comes from the first pass, so rows and loaded are equal and skipped is 0.
        std::int64_t n = package->sources[i].features;
        meta["last_ingest"] = {{"file", file_value}, {"at", now_text()}, {"rows", n}, {"loaded", n}, {"skipped", 0}};
        auto updated = update_doc(*owner, "sources", source->id, {{"status", "ready"}, {"meta", std::move(meta)}});
        if (!updated) return updated.error();
        return {};
    };
    if (auto r = read_package_features(bytes, *package, sink); !r) return r.error();

    // Areas and presets are checked against names of their own kind, so an area may share its name
    // with a source.
    auto area_names = existing_names(*owner, "aois");
    if (!area_names) return area_names.error();
    for (const auto& area : package->areas)
        if (auto r = create_named_document(*owner, "aois", area, *area_names); !r) return r.error();
    auto preset_names = existing_names(*owner, "mapping_presets");
    if (!preset_names) return preset_names.error();
    for (const auto& preset : package->presets)
        if (auto r = create_named_document(*owner, "mapping_presets", preset, *preset_names); !r) return r.error();

    // Events wait until the areas and presets are in too, so an import that fails on one of them
    // announces no source as finished. One event goes out per source, each with that source's own
    // feature count.
    Json ids = Json::array();
    for (std::size_t i = 0; i < created.size(); ++i) {
        emit_event(*owner, "ingestion.finished",
                   {{"source", created[i].id}, {"loaded", package->sources[i].features}, {"skipped", 0},
                    {"job", job.job.id}});
        ids.push_back(created[i].id);
    }
    return Json{{"sources", std::move(ids)},
                {"aois", package->areas.size()},
                {"presets", package->presets.size()},
                {"features", package->features}};
}

}  // namespace vuo
