// The one entry for reading a table file: the format's refusals, the UTF-16 check, and the two calls a
// load makes (scan, then rows) or their buffered form.
#include "kernel/text.h"
#include "modules/ingestion/table_passes.h"

namespace vuo {

namespace {

// Formats that are no table, refused before a byte is read.
std::optional<Error> not_a_table(FileFormat format) {
    switch (format) {
        case FileFormat::package:
            return invalid("This file is a package of several sources. Load it with the package import instead.");
        case FileFormat::grid: return invalid("A grid file is not a table. Load it as a grid instead.");
        case FileFormat::geotiff: return invalid("A GeoTIFF picture is not a table. Load it as a raster instead.");
        default: return std::nullopt;
    }
}

// Refuses by format before reading anything, then looks at the first bytes. That look moves the
// source forward, so the final rewind is needed for the readers to start at the first byte.
Result<void> check_readable(ByteSource& source, FileFormat format) {
    if (auto refused = not_a_table(format)) return *refused;
    auto utf16 = starts_as_utf16(source);
    if (!utf16) return utf16.error();
    if (*utf16) return utf16_error();
    return source.rewind();
}

}  // namespace

// parse_file_format compares against these names, so changing one also changes which input is
// accepted.
const char* file_format_name(FileFormat format) {
    switch (format) {
        case FileFormat::geojson: return "geojson";
        case FileFormat::csv: return "csv";
        case FileFormat::json: return "json";
        case FileFormat::package: return "package";
        case FileFormat::grid: return "grid";
        case FileFormat::geotiff: return "geotiff";
    }
    return "csv";
}

// The match is exact, including case: "csv" is found, "CSV" is not. A new format must be added to
// this list as well as to file_format_name.
std::optional<FileFormat> parse_file_format(std::string_view name) {
    for (auto f : {FileFormat::geojson, FileFormat::csv, FileFormat::json, FileFormat::package, FileFormat::grid,
                   FileFormat::geotiff})
        if (name == file_format_name(f)) return f;
    return std::nullopt;
}

Error columns_limit_error() {
    return invalid("This file has more than " + std::to_string(kMaxTableColumns) +
                   " columns. Keep the columns you need and load it again.");
}

Error rows_limit_error() {
    return invalid("This file has more than " + std::to_string(kMaxTableRows) +
                   " rows. Split it into smaller files and load them one after another.");
}

Error utf16_error() { return invalid("This file is in UTF-16. Save it as UTF-8 and load it again."); }

// Leaves the source somewhere after its start, so the caller has to rewind before reading.
Result<bool> starts_as_utf16(ByteSource& source) {
    if (auto r = source.rewind(); !r) return r.error();
    std::string head;
    // A chunk may hold a single byte, so chunks are joined until two bytes are there. A source
    // that ends sooner matches neither mark and gives false.
    while (head.size() < 2) {
        auto chunk = source.next();
        if (!chunk) return chunk.error();
        if (chunk->empty()) break;
        head.append(chunk->substr(0, 2 - head.size()));
    }
    return head == "\xFF\xFE" || head == "\xFE\xFF";
}

// The limits are tested after the row is added, so the row that reaches one still belongs to the
// batch: with 10,000 values per row, the 100th row triggers the handover. offset_after must not
// lie before start_, since the unsigned difference would wrap to a huge number.
Result<void> Batcher::add(NewFeature&& row, std::uint64_t offset_after) {
    values_ += row.properties.size();
    rows_.push_back(std::move(row));
    if (rows_.size() >= kBatchRows || offset_after - start_ >= kBatchBytes || values_ >= kBatchValues)
        return flush(offset_after);
    return {};
}

// Rows below the limits stay here until this is called, so a reader must flush once more at its
// end. The counters restart even when there is nothing to hand over, and the rows are dropped even
// if the callback fails.
Result<void> Batcher::flush(std::uint64_t offset) {
    start_ = offset;
    values_ = 0;
    if (rows_.empty()) return {};
    auto r = on_batch_(rows_);
    rows_.clear();
    return r;
}

Result<TableRead> scan_table(ByteSource& source, FileFormat format, const ImportOptions& options,
                             const ReadProgress& on_progress) {
    if (auto r = check_readable(source, format); !r) return r.error();
    // check_readable has refused the formats that are no table, so only json and geojson remain
    // after this line.
    if (format == FileFormat::csv) return scan_csv_table(source, options, on_progress);
    return scan_json_table(source, format, options, on_progress);
}

Result<void> read_table_rows(ByteSource& source, FileFormat format, const ImportOptions& options,
                             const TableRead& scan, const RowBatch& on_batch, const ReadProgress& on_progress) {
    if (auto r = check_readable(source, format); !r) return r.error();
    // Chooses by the format the scan reported, so that the second pass uses the same kind of
    // reader as the first.
    if (scan.format == FileFormat::csv) return read_csv_rows(source, options, scan, on_batch, on_progress);
    return read_json_rows(source, scan, on_batch, on_progress);
}

Result<TableRead> read_table_file(std::string_view bytes, FileFormat format, const ImportOptions& options) {
    if (auto refused = not_a_table(format)) return *refused;
    ByteSource source = ByteSource::from_buffer(bytes);
    auto read = scan_table(source, format, options);
    if (!read) return read.error();
    // The callback appends to read->rows while the same object is passed as the scan, so the row
    // readers must not depend on the scan's rows. Each row is moved out before the batch is
    // cleared.
    auto kept = read_table_rows(source, format, options, *read, [&](std::vector<NewFeature>& rows) -> Result<void> {
        for (auto& row : rows) read->rows.push_back(std::move(row));
        return {};
    });
    if (!kept) return kept.error();
    return read;
}

// The order of the tests matters: ".vuopkg.json" and ".grid.json" also end in ".json", so the
// narrower endings come first. The package and grid markers in the content even outrank an ending
// such as ".csv".
FileFormat sniff_file_format(std::string_view name, std::string_view bytes) {
    std::string lower = unicode_lower(name);
    auto ends = [&](std::string_view suffix) {
        return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends(".tif") || ends(".tiff")) return FileFormat::geotiff;
    if (bytes.size() >= 4) {
        std::string_view sig = bytes.substr(0, 4);
        // TIFF signatures in both byte orders, with "*" for the classic form and "+" for BigTIFF.
        // The explicit length 4 is needed because the literals contain a zero byte, which would
        // otherwise end them early. The raw bytes are compared, before any UTF-8 repair.
        if (sig == std::string_view("II*\0", 4) || sig == std::string_view("MM\0*", 4) ||
            sig == std::string_view("II+\0", 4) || sig == std::string_view("MM\0+", 4))
            return FileFormat::geotiff;
    }
    // Cutting at 4096 bytes can split a multi-byte character, which the repair deals with.
    std::string head = repair_utf8(bytes.substr(0, 4096));
    std::string_view start = head;
    while (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
    start = trim_white(start);
    if (ends(".vuopkg.json")) return FileFormat::package;
    if (head.find("\"vuo-package\"") != std::string::npos) return FileFormat::package;
    if (ends(".grid.json") || ends(".asc")) return FileFormat::grid;
    if (head.find("\"vuo-grid\"") != std::string::npos) return FileFormat::grid;
    if (ascii_lower(start.substr(0, 5)) == "ncols") return FileFormat::grid;
    if (ends(".geojson")) return FileFormat::geojson;
    if (ends(".csv") || ends(".tsv") || ends(".txt")) return FileFormat::csv;
    if (ends(".json")) return FileFormat::json;
    // Without a known ending the content decides. GeoJSON is reported as json here, and the JSON
    // pass recognises it later.
    if (looks_like_json(start)) return FileFormat::json;
    return FileFormat::csv;
}

}  // namespace vuo
