// The package writer and the export.package runner. The package object and the source entries are put
// together by hand so their keys stand where the format puts them; everything inside is written as export
// JSON. At most one page of features and its text is held at a time.
#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/jobs/job_context.h"
#include "kernel/string_list.h"
#include "modules/ingestion/export.h"
#include "modules/ingestion/ingestion.h"

namespace vuo {

namespace {

constexpr std::size_t kMaxPackageSources = 20;

// For members the format wants as text: a stored value of another type is written as null rather
// than passed on.
Json text_or_null(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? *it : Json();
}

Json stored_or_null(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() ? *it : Json();
}

// The added query argument selects the other overload, so this is not a recursion. Sorting by name
// gives the entries a steady order in the file.
Result<std::vector<Document>> list_all_docs(const Context& ctx, const std::string& resource) {
    ListQuery query = set_limit(set_sort(ListQuery{}, "name", false), 500);
    // A system administrator sees every organisation; a package holds only the exporter's own.
    if (ctx.actor.org_id) query = set_org_filter(std::move(query), *ctx.actor.org_id);
    return list_all_docs(ctx, resource, std::move(query));
}

// Keeps the order of the ids, which becomes the order in the package. One source that cannot be
// loaded fails the whole export.
Result<std::vector<Document>> load_sources_by_id(const Context& ctx, const std::vector<std::string>& ids) {
    std::vector<Document> sources;
    for (const auto& id : ids) {
        auto source = get_doc(ctx, "sources", id);
        if (!source) return source.error();
        sources.push_back(std::move(*source));
    }
    return sources;
}

std::string source_entry_opening(const Document& source) {
    const Json& d = source.data;
    Json header = {{"description", stored_or_null(d, "description")},
                   {"kind", text_or_null(d, "kind")},
                   {"name", text_or_null(d, "name")},
                   {"schema", stored_or_null(d, "schema")},
                   {"style", stored_or_null(d, "style")}};
    std::string text = export_json(header);
    // Removes the closing brace so that "features" can be added as the last member of the same
    // object. {"kind":"vector"} would become {"kind":"vector","features":[ and write_package
    // closes it with "]}". The header has fixed keys, so the comma is right even when their values
    // are null.
    text.pop_back();
    text += R"(,"features":[)";
    return text;
}

}  // namespace

// Takes the document apart by moving its values out, so the caller must not read its data
// afterwards. The stored "fid" becomes the GeoJSON "id", and absent properties become an empty
// object.
Json package_feature(Document&& feature) {
    Json& d = feature.data;
    auto take = [&](const char* key, bool text_only) {
        auto it = d.find(key);
        if (it == d.end() || (text_only && !it->is_string())) return Json();
        return std::move(*it);
    };
    Json properties = take("properties", false);
    if (properties.is_null()) properties = Json::object();
    return {{"geometry", take("geometry", false)},
            {"id", take("fid", true)},
            {"label", take("label", true)},
            {"properties", std::move(properties)},
            {"type", "Feature"}};
}

// Absent tags become an empty list, because the reader expects a list of texts there. A null
// description is fine, as the reader treats null as absent.
Json package_aoi_entry(const Document& area) {
    const Json& d = area.data;
    Json tags = Json::array();
    auto it = d.find("tags");
    if (it != d.end())
        for (auto& tag : json_string_list(*it)) tags.push_back(std::move(tag));
    return {{"description", stored_or_null(d, "description")},
            {"geometry", stored_or_null(d, "geometry")},
            {"name", text_or_null(d, "name")},
            {"tags", std::move(tags)}};
}

Json package_preset_entry(const Document& preset) {
    const Json& d = preset.data;
    return {{"delimiter", stored_or_null(d, "delimiter")},
            {"format", text_or_null(d, "format")},
            {"mapping", stored_or_null(d, "mapping")},
            {"name", text_or_null(d, "name")},
            {"skip_rows", stored_or_null(d, "skip_rows")}};
}

// A source without a kind is let through; its entry gets a null kind, which the reader takes as
// vector. The message names the source by its id when it has no name.
Result<void> check_package_sources(const std::vector<Document>& sources) {
    for (const auto& source : sources) {
        auto kind = doc_str(source, "kind");
        if (!kind || *kind == "vector" || *kind == "table") continue;
        auto name = doc_str(source, "name");
        return invalid("Only vector and table sources can go into a package. \"" + (name ? *name : source.id) +
                       "\" is a " + *kind + " source.");
    }
    return {};
}

// Writes the package in one forward pass, so everything must be produced in file order. On failure
// it just returns the error and leaves the half-written file to the caller to discard.
Result<PackageWritten> write_package(const JobContext& job, const Context& owner, FileWriter& writer,
                                     const std::vector<Document>& sources, const std::optional<FeatureBox>& box,
                                     bool include_aois) {
    Engine& engine = *owner.engine;
    // Counted up front to give the progress reports a fixed total to measure against.
    std::int64_t total = 0;
    for (const auto& source : sources) {
        auto n = count_export_features(engine, source, box);
        if (!n) return n.error();
        total += *n;
    }
    PackageWritten done;
    Json areas = Json::array(), presets = Json::array();
    // Areas and presets are gathered before the first byte is written, although they stand last in
    // the file, so a failure here costs no written features.
    if (include_aois) {
        auto area_docs = list_all_docs(owner, "aois");
        if (!area_docs) return area_docs.error();
        for (const auto& area : *area_docs) {
            areas.push_back(package_aoi_entry(area));
            // Keeps the highest level among the areas, which export_package needs to mark the
            // finished file.
            done.area_sensitivity = std::max(done.area_sensitivity, source_sensitivity(area.data));
        }
        auto preset_docs = list_all_docs(owner, "mapping_presets");
        if (!preset_docs) return preset_docs.error();
        for (const auto& preset : *preset_docs) presets.push_back(package_preset_entry(preset));
    }

    if (auto r = write_file_chunk(writer, R"({"format":"vuo-package","version":1,"sources":[)"); !r) return r.error();
    std::string chunk;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const Document& source = sources[i];
        chunk = i > 0 ? "," : "";
        chunk += source_entry_opening(source);
        if (auto r = write_file_chunk(writer, chunk); !r) return r.error();
        if (!source.org) return source_without_org_error();
        std::int64_t of_source = 0;
        for (ExportCursor cursor;;) {
            auto page = export_page(engine, source, box, cursor);
            if (!page) return page.error();
            if (page->empty()) break;
            chunk.clear();
            for (auto& feature : *page) {
                // The comma is needed after any earlier feature, on this page or a previous one.
                // The first page gives "a,b"; on the next the chunk is empty again but of_source
                // is 2, so it starts with ",c".
                if (of_source > 0 || !chunk.empty()) chunk += ',';
                append_export_json(chunk, package_feature(std::move(feature)));
            }
            if (auto r = write_file_chunk(writer, chunk); !r) return r.error();
            // The features were moved from, but the page still has its length, so its size can be
            // used here.
            of_source += static_cast<std::int64_t>(page->size());
            done.features += static_cast<std::int64_t>(page->size());
            if (auto r = report_export_progress(job, done.features, total); !r) return r.error();
            // A short page must be the last, which saves a query. When the final page is exactly
            // full, the next one comes back empty and ends the loop above.
            if (page->size() < kExportPage) break;
        }
        if (auto r = write_file_chunk(writer, "]}"); !r) return r.error();
    }
    chunk = R"(],"aois":)" + export_json(areas) + R"(,"presets":)" + export_json(presets) + "}";
    if (auto r = write_file_chunk(writer, chunk); !r) return r.error();
    return done;
}

// Runs with the rights of the job's owner, so the permission check and the loading of sources
// apply to that user. The choices in the payload are checked before any file is begun.
Result<Json> export_package(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    if (auto r = require_permission(*owner, "sources:read"); !r) return r.error();
    Json payload = job_payload_object(job.job);
    std::vector<std::string> ids;
    // Ids that are not text are ignored. Repeated ids are kept, so they count towards the limit
    // and are written twice.
    if (auto it = payload.find("sources"); it != payload.end() && it->is_array())
        for (const auto& id : *it)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    if (ids.empty() || ids.size() > kMaxPackageSources)
        return invalid("Choose between 1 and " + std::to_string(kMaxPackageSources) +
                       " sources to put in one package.");
    auto sources = load_sources_by_id(*owner, ids);
    if (!sources) return sources.error();
    if (auto r = check_package_sources(*sources); !r) return r.error();
    auto writer = begin_file_write(*owner);
    if (!writer) return writer.error();
    auto include = payload.find("include_aois");
    // Areas and presets go in only for a real true; an absent member or a text such as "true"
    // leaves them out.
    bool include_aois = include != payload.end() && include->is_boolean() && include->get<bool>();
    auto written = write_package(job, *owner, *writer, *sources, std::nullopt, include_aois);
    // The writer must be either discarded or finished, so the partial file is dropped before the
    // error goes back.
    if (!written) {
        discard_file_write(std::move(*writer));
        return written.error();
    }
    std::int64_t sensitivity = written->area_sensitivity;
    // The file takes the highest sensitivity of anything inside it: with sources at 1 and 2 and an
    // area at 3 it is marked 3.
    for (const auto& source : *sources) sensitivity = std::max(sensitivity, source_sensitivity(source.data));
    auto file = finish_file_write(std::move(*writer), "vuo-package.vuopkg.json", "application/json", "export",
                                  export_file_fields(sensitivity));
    if (!file) return file.error();
    return Json{{"file", file->id},
                {"sources", sources->size()},
                {"features", written->features},
                {"size", doc_int(*file, "size").value_or(0)}};
}

}  // namespace vuo
