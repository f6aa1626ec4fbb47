#pragma once
// CSV records read from a byte source as repaired UTF-8 text: a small state machine, record by record.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/ingestion/table.h"

namespace vuo {

// The bytes of a pass as text: a UTF-8 byte-order mark at the start dropped, invalid sequences replaced.
class TextStream {
public:
    TextStream(ByteSource& source, const ReadProgress& progress, const std::int64_t& rows_read);
    // The next piece of text, empty at the end.
    Result<std::string_view> next();
    std::uint64_t bytes_read() const { return bytes_read_; }
    // The last report, when the pass has ended.
    Result<void> finish();

private:
    ByteSource& source_;
    const ReadProgress& progress_;
    const std::int64_t& rows_read_;
    std::string carry_;    // an open sequence at the end of the last chunk
    std::string repaired_;
    bool started_ = false;
    bool ended_ = false;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t reported_ = 0;
};

class CsvRecords {
public:
    CsvRecords(TextStream& text, char separator) : text_(text), sep_(separator) {}
    // The next record's fields (valid until the next call), or false at the end of the text.
    Result<bool> next(std::vector<std::string_view>& fields);
    // Text consumed up to the end of the last record.
    std::uint64_t offset() const { return consumed_; }

private:
    Result<bool> refill();

    TextStream& text_;
    char sep_;
    std::string_view chunk_;
    std::size_t pos_ = 0;
    std::uint64_t chunk_start_ = 0;
    std::uint64_t consumed_ = 0;
    bool skip_lf_ = false;  // a carriage return ended the last record
    bool at_end_ = false;
    std::string record_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// Counts the candidate separators line by line, so a guess needs no copy of the lines.
class DelimiterGuess {
public:
    explicit DelimiterGuess(std::size_t skip_rows) : skip_(skip_rows) {}
    void feed(std::string_view text);
    bool done() const { return kept_.size() >= 6; }
    char finish();

private:
    void end_line();
    std::size_t skip_;
    std::size_t line_ = 0;
    std::array<std::size_t, 4> counts_{};
    bool line_open_ = false;
    std::vector<std::array<std::size_t, 4>> kept_;
};

}  // namespace vuo
