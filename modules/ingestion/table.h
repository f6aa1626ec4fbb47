#pragma once
// Table files read into features: format detection, cell typing, the CSV, JSON and GeoJSON readers and
// the conversion of rows into features. The readers stream: a pass holds one record (CSV) or one list
// element or GeoJSON item (JSON) at a time besides the batch in hand.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/ingestion/byte_source.h"
#include "modules/ingestion/mapping.h"

namespace vuo {

enum class FileFormat : std::uint8_t { geojson, csv, json, package, grid, geotiff };
const char* file_format_name(FileFormat format);
std::optional<FileFormat> parse_file_format(std::string_view name);

inline constexpr std::int64_t kMaxTableRows = 500000;
inline constexpr std::size_t kMaxTableColumns = 10000;
inline constexpr std::size_t kMaxRowErrors = 50;
inline constexpr std::size_t kProfileRows = 1000;
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;
inline constexpr std::size_t kBatchRows = 5000;
inline constexpr std::uint64_t kBatchBytes = std::uint64_t{32} << 20;
inline constexpr std::size_t kBatchValues = 1000000;
inline constexpr std::uint64_t kProgressBytes = std::uint64_t{4} << 20;

// kernel/engine/column_kind.h has a ColumnProfile of its own; this one lives apart so the two never merge.
namespace ingestion {
struct ColumnProfile {
    std::string name;
    ColumnType type = ColumnType::text;
    std::vector<std::string> samples;  // up to three, the first non-empty values
    bool operator==(const ColumnProfile&) const = default;
};
}  // namespace ingestion
using ingestion::ColumnProfile;

// A table as the cell rules see it: cells are JSON values (CSV cells only null or a trimmed text).
struct ImportTable {
    std::vector<std::string> columns;
    std::vector<std::vector<Json>> rows;
};

struct TableRead {
    std::vector<ColumnProfile> columns;
    std::vector<NewFeature> rows;  // empty after scan_table
    Json errors = Json::array();   // the first 50 refusals, {"row", "message"}
    ImportMapping mapping;         // with the guessed columns filled in
    std::string geometry = "none";  // none, wkt, lat_lon or geojson
    std::int64_t total_rows = 0;
    std::int64_t skipped = 0;
    Json types = Json::object();
    std::optional<char> delimiter;
    FileFormat format = FileFormat::csv;
};

// Called at least once per 4 MiB read in every pass with the bytes of this pass read so far and the rows
// read; an Error ends the read with it.
using ReadProgress = std::function<Result<void>(std::uint64_t bytes_read, std::int64_t rows_read)>;
// Accepted rows in file order; an Error ends the read with it.
using RowBatch = std::function<Result<void>(std::vector<NewFeature>& rows)>;

// Reads and converts every row, keeping none: everything of a TableRead but its rows. Every refusal of
// the file as a whole comes from here.
Result<TableRead> scan_table(ByteSource& source, FileFormat format, const ImportOptions& options,
                             const ReadProgress& on_progress = {});
// Reads the bytes again after scan_table and hands the accepted rows over in batches of at most 5,000 rows,
// of the rows read from 32 MiB of input, or of a million property values, whichever ends first.
Result<void> read_table_rows(ByteSource& source, FileFormat format, const ImportOptions& options,
                             const TableRead& scan, const RowBatch& on_batch, const ReadProgress& on_progress = {});
// Both over a buffer, with the rows kept.
Result<TableRead> read_table_file(std::string_view bytes, FileFormat format, const ImportOptions& options);

// From the name and the first 4096 bytes; never fails.
FileFormat sniff_file_format(std::string_view name, std::string_view bytes);
// Comma, semicolon, tab or bar, from at most 6 lines after the first skip_rows.
char detect_delimiter(std::string_view text, std::size_t skip_rows);

// Cell rules.
std::optional<double> parse_number(std::string_view text, bool decimal_comma);
std::optional<bool> parse_bool(std::string_view text);
std::string cell_value_text(const Json& cell);
std::optional<ColumnType> infer_cell_type(const Json& cell, bool decimal_comma);
std::vector<ColumnProfile> profile_columns(const ImportTable& table, bool decimal_comma);
Json types_object(const std::vector<std::pair<std::string, ColumnType>>& pairs);
ImportTable objects_to_table(const std::vector<Json>& objects);

// Rows to features.
Result<std::size_t> find_column(const std::vector<std::string>& columns, const std::string& name);
std::optional<std::string> guess_column(const std::vector<std::string>& columns,
                                        const std::vector<std::string>& candidates);
Result<TableRead> table_to_features(const ImportTable& table, const ImportMapping& mapping, bool decimal_comma,
                                    FileFormat format, std::optional<char> delimiter);

}  // namespace vuo
