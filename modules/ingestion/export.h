#pragma once
// What the three export writers (GeoJSON, CSV, package) share: the page size, the count behind the progress
// report, the report itself, the file name, and the one way JSON text is written into export files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/json.h"

namespace vuo {

// Features are read, and written, this many at a time; a shorter page is the last.
inline constexpr std::size_t kExportPage = 5000;

// A job's "payload" when it is an object, else an empty object.
Json job_payload_object(const Document& job);

// Compact, keys in byte order (the JSON type keeps them so), invalid UTF-8 replaced rather than refused.
std::string export_json(const Json& value);
void append_export_json(std::string& out, const Json& value);

Error source_without_org_error();
// The number of features an export of this source writes; a source without organisation is refused.
Result<std::int64_t> count_export_features(Engine& engine, const Document& source,
                                           const std::optional<FeatureBox>& box);
// "Written <n> of <m> features" at written / max(total, 1) × 0.95; a cancel comes back as the Error.
Result<void> report_export_progress(const JobContext& job, std::int64_t written, std::int64_t total);
// At most 100 characters, control and reserved characters as "_", trimmed; "export" when nothing is left.
std::string export_file_name(std::string_view name);

// Where a walk over one source's features stands: just after the last feature read.
struct ExportCursor {
    std::optional<FeatureCursor> after;
};
// The next page of the source's features in seq order; the cursor moves past it.
Result<std::vector<Document>> export_page(Engine& engine, const Document& source,
                                          const std::optional<FeatureBox>& box, ExportCursor& cursor);

Result<std::int64_t> write_source_geojson(const JobContext& job, Engine& engine, FileWriter& writer,
                                          const Document& source, const std::optional<FeatureBox>& box);
// Both take the feature's data apart rather than copy it: a page is read once.
Json geojson_export_feature(Document&& feature);

Result<std::int64_t> write_source_csv(const JobContext& job, Engine& engine, FileWriter& writer,
                                      const Document& source, const std::optional<FeatureBox>& box);
std::string csv_cell_text(const Json& value);

struct PackageWritten {
    std::int64_t features = 0;
    std::int64_t area_sensitivity = 0;  // the highest of the areas written
};
Result<PackageWritten> write_package(const JobContext& job, const Context& owner, FileWriter& writer,
                                     const std::vector<Document>& sources, const std::optional<FeatureBox>& box,
                                     bool include_aois);
// A package holds only what its reader accepts: a source whose kind is a text other than vector or table is
// refused before any file is started.
Result<void> check_package_sources(const std::vector<Document>& sources);
Json package_feature(Document&& feature);
Json package_aoi_entry(const Document& area);
Json package_preset_entry(const Document& preset);

// The further fields of an export's stored file: its sensitivity when above 0, so the file is no easier to
// read than what it holds.
Json export_file_fields(std::int64_t sensitivity);

}  // namespace vuo
