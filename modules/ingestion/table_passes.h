#pragma once
// The per-format passes behind scan_table and read_table_rows, and the batching they share.
#include <cstdint>
#include <vector>

#include "modules/ingestion/table_rows.h"

namespace vuo {

Result<TableRead> scan_csv_table(ByteSource& source, const ImportOptions& options, const ReadProgress& progress);
Result<void> read_csv_rows(ByteSource& source, const ImportOptions& options, const TableRead& scan,
                           const RowBatch& on_batch, const ReadProgress& progress);

// format json or geojson; a JSON file holding GeoJSON is read, and reported, as geojson.
Result<TableRead> scan_json_table(ByteSource& source, FileFormat format, const ImportOptions& options,
                                  const ReadProgress& progress);
Result<void> read_json_rows(ByteSource& source, const TableRead& scan, const RowBatch& on_batch,
                            const ReadProgress& progress);

// Hands rows over at 5,000, once they came from 32 MiB of input, or once they hold a million property
// values (a wide, sparse JSON list gives every row every column).
class Batcher {
public:
    explicit Batcher(const RowBatch& on_batch) : on_batch_(on_batch) {}
    void start_at(std::uint64_t offset) { start_ = offset; }
    Result<void> add(NewFeature&& row, std::uint64_t offset_after);
    Result<void> flush(std::uint64_t offset);

private:
    const RowBatch& on_batch_;
    std::vector<NewFeature> rows_;
    std::uint64_t start_ = 0;
    std::size_t values_ = 0;
};

Error columns_limit_error();
Error rows_limit_error();
Error utf16_error();
// The first bytes of the source begin FF FE or FE FF.
Result<bool> starts_as_utf16(ByteSource& source);

}  // namespace vuo
