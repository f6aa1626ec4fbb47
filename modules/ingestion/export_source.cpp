// The export.source runner and its GeoJSON writer.
#include "kernel/engine/access.h"
#include "kernel/geom/json_numbers.h"
#include "kernel/jobs/job_context.h"
#include "modules/ingestion/export.h"
#include "modules/ingestion/ingestion.h"

namespace vuo {

namespace {

enum class ExportFormat : std::uint8_t { geojson, csv, package };

struct FormatInfo {
    const char* extension;
    const char* content_type;
};

// GeoJSON leaves the switch for the last return, so the function has a result on every path.
FormatInfo format_info(ExportFormat format) {
    switch (format) {
        case ExportFormat::csv: return {"csv", "text/csv"};
        case ExportFormat::package: return {"vuopkg.json", "application/json"};
        case ExportFormat::geojson: break;
    }
    return {"geojson", "application/geo+json"};
}

// Falls back to GeoJSON for a missing, non-text or unknown format instead of refusing the job. The
// match is exact, so "CSV" in capitals also gives GeoJSON.
ExportFormat read_export_format(const Json& payload) {
    auto it = payload.find("format");
    if (it == payload.end() || !it->is_string()) return ExportFormat::geojson;
    const auto& text = it->get_ref<const std::string&>();
    if (text == "csv") return ExportFormat::csv;
    if (text == "package") return ExportFormat::package;
    return ExportFormat::geojson;
}

// A missing or null box means the whole source. Any other value that is not a proper box is
// refused, since ignoring it would export more than was asked for.
Result<std::optional<FeatureBox>> read_export_box(const Json& payload) {
    auto it = payload.find("bbox");
    if (it == payload.end() || it->is_null()) return std::optional<FeatureBox>{};
    auto refused = invalid("The area to export must be four numbers: west, south, east and north.");
    if (!it->is_array() || it->size() != 4) return refused;
    auto numbers = strict_json_number_list(*it);
    if (!numbers) return refused;
    const auto& n = *numbers;
    // Equal edges pass, but west 170 with east -170 is refused, so a box cannot run across the
    // 180° meridian. Written as negated comparisons, the test would refuse NaN as well.
    if (!(n[2] >= n[0]) || !(n[3] >= n[1])) return refused;
    return std::optional<FeatureBox>{FeatureBox{n[0], n[1], n[2], n[3]}};
}

}  // namespace

Json job_payload_object(const Document& job) {
    auto it = job.data.find("payload");
    if (it == job.data.end() || !it->is_object()) return Json::object();
    return *it;
}

// Every feature gets the same six members: a fid or label that is missing or not a text becomes
// null, and missing or null properties become an empty object. The values are moved out, so the
// caller must not read the feature's data or id afterwards.
Json geojson_export_feature(Document&& feature) {
    Json& d = feature.data;
    Json out = Json::object();
    auto fid = d.find("fid");
    out["fid"] = fid != d.end() && fid->is_string() ? std::move(*fid) : Json();
    auto geometry = d.find("geometry");
    out["geometry"] = geometry != d.end() ? std::move(*geometry) : Json();
    out["id"] = std::move(feature.id);
    auto label = d.find("label");
    out["label"] = label != d.end() && label->is_string() ? std::move(*label) : Json();
    auto properties = d.find("properties");
    out["properties"] = properties != d.end() && !properties->is_null() ? std::move(*properties) : Json::object();
    out["type"] = "Feature";
    return out;
}

// Writes the collection as text around the pages, so no more than one page is held in memory. An
// error return leaves the file incomplete, and the caller has to discard the writer.
Result<std::int64_t> write_source_geojson(const JobContext& job, Engine& engine, FileWriter& writer,
                                          const Document& source, const std::optional<FeatureBox>& box) {
    auto total = count_export_features(engine, source, box);
    if (!total) return total.error();
    if (auto r = write_file_chunk(writer, R"({"type":"FeatureCollection","features":[)"); !r) return r.error();
    std::int64_t written = 0;
    ExportCursor cursor;
    std::string chunk;
    for (;;) {
        auto page = export_page(engine, source, box, cursor);
        if (!page) return page.error();
        if (page->empty()) break;
        chunk.clear();
        for (auto& feature : *page) {
            // written covers earlier pages and chunk the earlier features of this one. The first
            // feature of the second page finds chunk empty but written at 5000, so it still gets
            // its comma.
            if (written > 0 || !chunk.empty()) chunk += ',';
            append_export_json(chunk, geojson_export_feature(std::move(feature)));
        }
        if (auto r = write_file_chunk(writer, chunk); !r) return r.error();
        written += static_cast<std::int64_t>(page->size());
        if (auto r = report_export_progress(job, written, *total); !r) return r.error();
        // A short page is the last, which saves one more query. With exactly 10,000 features the
        // second page is full, and the empty third page ends the loop above.
        if (page->size() < kExportPage) break;
    }
    // Without features the two fixed parts still join into a valid collection with an empty list.
    if (auto r = write_file_chunk(writer, "]}"); !r) return r.error();
    return written;
}

// Runs as the job's owner and checks the permission, the source and the box before a file is
// begun, so a refusal there leaves nothing to clean up. From begin_file_write on, the writer must
// end in either discard_file_write or finish_file_write.
Result<Json> export_source(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    if (auto r = require_permission(*owner, "sources:read"); !r) return r.error();
    Json payload = job_payload_object(job.job);
    auto id = payload.find("source");
    std::string source_id = id != payload.end() && id->is_string() ? id->get<std::string>() : "";
    auto source = get_doc(*owner, "sources", source_id);
    if (!source) return source.error();
    auto box = read_export_box(payload);
    if (!box) return box.error();
    ExportFormat format = read_export_format(payload);
    // Only the package format limits the kinds of source, so the other two skip this check.
    if (format == ExportFormat::package)
        if (auto r = check_package_sources({*source}); !r) return r.error();

    auto writer = begin_file_write(*owner);
    if (!writer) return writer.error();
    Engine& engine = *owner->engine;
    // Each branch puts its count or its error in here, so one place below handles failure for all
    // three formats.
    Result<std::int64_t> written = std::int64_t{0};
    switch (format) {
        case ExportFormat::geojson: written = write_source_geojson(job, engine, *writer, *source, *box); break;
        case ExportFormat::csv: written = write_source_csv(job, engine, *writer, *source, *box); break;
        case ExportFormat::package: {
            auto package = write_package(job, *owner, *writer, {*source}, *box, false);
            if (package) written = package->features;
            else written = package.error();
            break;
        }
    }
    // Covers a cancelled job too, as the cancel arrives as an error from the progress report.
    if (!written) {
        discard_file_write(std::move(*writer));
        return written.error();
    }
    auto name = doc_str(*source, "name");
    FormatInfo info = format_info(format);
    // The name is cleaned and cut before the extension is added, so a long name cannot lose it. A
    // source named "a/b" exported as CSV gives "a_b.csv".
    std::string file_name = export_file_name(name ? *name : "") + "." + info.extension;
    // The stored file takes on the source's sensitivity. The writer is moved away here and cannot
    // be used again, even when finishing fails.
    auto file = finish_file_write(std::move(*writer), file_name, info.content_type, "export",
                                  export_file_fields(source_sensitivity(source->data)));
    if (!file) return file.error();
    return Json{{"file", file->id}, {"features", *written}, {"size", doc_int(*file, "size").value_or(0)}};
}

}  // namespace vuo
