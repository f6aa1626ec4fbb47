// CSV files as tables: the separator, the header and its names, and the data rows.
#include <set>

#include "kernel/text.h"
#include "modules/ingestion/csv_reader.h"
#include "modules/ingestion/table_passes.h"

namespace vuo {

namespace {

// Gives each column a unique name: trimmed, numbered by its place when blank, suffixed when taken.
// The header a, a, blank becomes a, a_2, column_3. The suffix search passes over names in use, so
// a, a_2, a ends in a_3.
std::vector<std::string> header_names(const std::vector<std::string_view>& fields) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string name(trim_white(fields[i]));
        if (name.empty()) name = "column_" + std::to_string(i + 1);
        if (taken.count(name)) {
            for (std::size_t k = 2;; ++k) {
                std::string candidate = name + "_" + std::to_string(k);
                if (!taken.count(candidate)) {
                    name = std::move(candidate);
                    break;
                }
            }
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

// Also true for a record of separators alone, such as ";;", which has three blank fields.
bool ignored_record(const std::vector<std::string_view>& fields) {
    for (auto f : fields)
        if (!is_blank(f)) return false;
    return true;
}

// One pass over the records: the skipped ones, the header, then each data row as trimmed cells.
class CsvPass {
public:
    CsvPass(ByteSource& source, char separator, std::uint32_t skip_rows, const ReadProgress& progress)
        : text_(source, progress, rows_), records_(text_, separator), skip_rows_(skip_rows) {}

    // The header's names, or the empty-file error.
    Result<std::vector<std::string>> header() {
        // Skipping counts records, not lines: a quoted field with line breaks in it counts as part
        // of one record, and a line with no characters is not counted.
        for (std::uint32_t i = 0; i < skip_rows_; ++i) {
            auto more = records_.next(fields_);
            if (!more) return more.error();
            if (!*more) return invalid("The file is empty: there is no header line.");
        }
        for (;;) {
            auto more = records_.next(fields_);
            if (!more) return more.error();
            if (!*more) return invalid("The file is empty: there is no header line.");
            if (ignored_record(fields_)) continue;
            if (fields_.size() > kMaxTableColumns) return columns_limit_error();
            return header_names(fields_);
        }
    }

    // The next data row, or false at the end; the 500,001st row is the row-limit error.
    Result<bool> row() {
        for (;;) {
            auto more = records_.next(fields_);
            if (!more) return more.error();
            if (!*more) return false;
            if (ignored_record(fields_)) continue;
            // Tested before the count goes up, so exactly kMaxTableRows rows pass, and ignored
            // records use up none of them.
            if (rows_ >= kMaxTableRows) return rows_limit_error();
            ++rows_;
            cells_.clear();
            for (auto f : fields_) {
                auto t = trim_white(f);
                cells_.push_back(t.empty() ? Cell{} : Cell::of_text(t));
            }
            return true;
        }
    }

    const std::vector<Cell>& cells() const { return cells_; }
    std::int64_t rows() const { return rows_; }
    std::uint64_t offset() const { return records_.offset(); }
    Result<void> finish() { return text_.finish(); }

private:
    // text_ refers to rows_, and records_ to text_, so a copied or moved CsvPass would still work
    // through the members of the old one.
    std::int64_t rows_ = 0;
    TextStream text_;
    CsvRecords records_;
    std::uint32_t skip_rows_;
    std::vector<std::string_view> fields_;
    std::vector<Cell> cells_;
};

// Reads only until the guess has its lines or the text ends. The source is left partly read, so
// the caller must rewind it before a pass.
Result<char> guess_separator(ByteSource& source, std::uint32_t skip_rows) {
    std::int64_t none = 0;
    ReadProgress quiet;
    TextStream text(source, quiet, none);
    DelimiterGuess guess(skip_rows);
    while (!guess.done()) {
        auto piece = text.next();
        if (!piece) return piece.error();
        if (piece->empty()) break;
        guess.feed(*piece);
    }
    return guess.finish();
}

}  // namespace

// Reads the source up to three times: for the separator when none is given, for the column types,
// and over all rows for samples and refusals. It rewinds between these reads but not before the
// first, so the source must come in at its start. No feature is handed on; the result is what
// read_csv_rows works from.
Result<TableRead> scan_csv_table(ByteSource& source, const ImportOptions& options, const ReadProgress& progress) {
    char sep;
    if (options.delimiter) {
        sep = *options.delimiter;
    } else {
        auto guessed = guess_separator(source, options.skip_rows);
        if (!guessed) return guessed.error();
        sep = *guessed;
        if (auto r = source.rewind(); !r) return r.error();
    }
    // A comma can only be a decimal sign when it does not separate the fields: with ";" the flag
    // is true, with "," it is false. read_csv_rows applies the same rule, so both convert alike.
    bool decimal_comma = sep != ',';

    // The types come from the first 1000 rows, before any row is converted.
    std::vector<std::string> columns;
    ProfileBuilder typing({}, decimal_comma);
    {
        CsvPass pass(source, sep, options.skip_rows, progress);
        auto header = pass.header();
        if (!header) return header.error();
        columns = *header;
        // The builder needs the column names, which are known only now; it is declared outside the
        // block because its types are used after this pass has ended.
        typing = ProfileBuilder(columns, decimal_comma);
        while (!typing.types_done()) {
            auto more = pass.row();
            if (!more) return more.error();
            if (!*more) break;
            typing.add_types(pass.cells().data(), pass.cells().size());
        }
    }
    if (auto r = source.rewind(); !r) return r.error();

    // A mapping that names a missing column fails the read, but only after the file itself proved readable.
    auto plan = plan_rows(columns, typing.types(), options.mapping, decimal_comma);
    // A second builder, fed from every data row, while typing stopped once its types were settled.
    ProfileBuilder samples(columns, decimal_comma);
    RowErrors errors;
    CsvPass pass(source, sep, options.skip_rows, progress);
    // The names are already known; this call moves the new pass beyond the skipped records and the
    // header.
    if (auto header = pass.header(); !header) return header.error();
    NewFeature feature;
    std::string refusal;
    for (;;) {
        auto more = pass.row();
        if (!more) return more.error();
        if (!*more) break;
        const auto& cells = pass.cells();
        samples.add_samples(cells.data(), cells.size());
        // Without a plan the rows are still read and sampled, so an error in the file comes back
        // before the mapping's. rows() already counts the current row, so the first data row is
        // recorded as 1.
        if (plan && !convert_row(*plan, cells.data(), cells.size(), feature, refusal, false))
            errors.record(pass.rows(), refusal);
    }
    if (auto r = pass.finish(); !r) return r.error();
    if (!plan) return plan.error();
    auto profiles = samples.profiles();
    auto types = typing.types();
    // samples was never given rows through add_types, so each profile takes the type on which the
    // plan was built.
    for (std::size_t i = 0; i < profiles.size(); ++i) profiles[i].type = types[i];
    return table_read_of(*plan, std::move(profiles), std::move(errors), pass.rows(), FileFormat::csv, sep);
}

// Rebuilds the plan from the scan's columns, types and mapping instead of working them out again,
// so rows are converted on the terms the scan reported. The source must stand at its start, as
// nothing here rewinds it, and options must skip the same records as in the scan.
Result<void> read_csv_rows(ByteSource& source, const ImportOptions& options, const TableRead& scan,
                           const RowBatch& on_batch, const ReadProgress& progress) {
    char sep = scan.delimiter.value_or(',');
    bool decimal_comma = sep != ',';
    std::vector<std::string> columns;
    std::vector<ColumnType> types;
    for (const auto& c : scan.columns) {
        columns.push_back(c.name);
        types.push_back(c.type);
    }
    auto plan = plan_rows(columns, types, scan.mapping, decimal_comma);
    if (!plan) return plan.error();
    CsvPass pass(source, sep, options.skip_rows, progress);
    if (auto header = pass.header(); !header) return header.error();
    Batcher batcher(on_batch);
    // The offset now stands just after the header; each row is then added with the offset at its
    // own end.
    batcher.start_at(pass.offset());
    NewFeature feature;
    std::string refusal;
    for (;;) {
        auto more = pass.row();
        if (!more) return more.error();
        if (!*more) break;
        const auto& cells = pass.cells();
        // A refused row is left out and the read goes on; recording refusals is the scan's part.
        if (!convert_row(*plan, cells.data(), cells.size(), feature, refusal)) continue;
        if (auto r = batcher.add(std::move(feature), pass.offset()); !r) return r.error();
    }
    // At the end of the text the offset has moved past trailing blank lines too, so it covers the
    // whole text and not just the last row.
    if (auto r = batcher.flush(pass.offset()); !r) return r.error();
    return pass.finish();
}

}  // namespace vuo
