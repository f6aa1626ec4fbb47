/*
 * Turns raw bytes into CSV records in two layers. TextStream pulls chunks from the source and
 * hands on valid UTF-8, while CsvRecords walks that text with a state machine and gathers one
 * record at a time in its own buffer. Both keep their place between calls, so a record may span
 * several chunks, and an empty piece of text is their shared signal for the end. DelimiterGuess
 * reads the same kind of text separately and picks a separator from the first lines.
 */
#include "modules/ingestion/csv_reader.h"

#include <cstring>

#include "kernel/text.h"

namespace vuo {

namespace {

Error unreadable_table() { return invalid("The file could not be read as a table. Check that it is a CSV file."); }

// A position here is also the index into a line's four counts, and in a full tie finish() keeps
// the earlier character.
constexpr const char* kCandidates = ",;\t|";

}  // namespace

TextStream::TextStream(ByteSource& source, const ReadProgress& progress, const std::int64_t& rows_read)
    : source_(source), progress_(progress), rows_read_(rows_read) {}

Result<std::string_view> TextStream::next() {
    while (!ended_) {
        auto chunk = source_.next();
        if (!chunk) return chunk.error();
        bytes_read_ += chunk->size();
        // Reports once at least kProgressBytes have come in since the last report. An error from
        // the callback ends the read, so the callback can stop a pass.
        if (progress_ && bytes_read_ - reported_ >= kProgressBytes) {
            reported_ = bytes_read_;
            auto go_on = progress_(bytes_read_, rows_read_);
            if (!go_on) return go_on.error();
        }
        std::string_view bytes = *chunk;
        if (bytes.empty()) ended_ = true;
        std::string joined;
        if (!carry_.empty()) {
            joined = carry_ + std::string(bytes);
            carry_.clear();
            bytes = joined;
        }
        if (!started_) {
            // Too short to tell a byte-order mark yet: wait for more.
            if (!ended_ && bytes.size() < 3) {
                carry_ = std::string(bytes);
                continue;
            }
            started_ = true;
            if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        }
        // A sequence cut by the chunk's end waits in carry_ for its other bytes. At the end of the
        // source none can come, so the remainder goes through the check below and is repaired.
        std::size_t open = ended_ ? 0 : utf8_open_tail(bytes);
        std::string_view whole = bytes.substr(0, bytes.size() - open);
        carry_ = std::string(bytes.substr(bytes.size() - open));
        // An empty view would tell the caller the text is over, so a chunk that leaves nothing,
        // such as one with just the byte-order mark, goes round again.
        if (whole.empty()) continue;
        if (valid_utf8(whole)) {
            // Without a join the view points into the source's chunk and needs no copy. The joined
            // text dies with this loop step, so it must be kept in repaired_ to outlive the
            // return.
            if (joined.empty()) return whole;
            repaired_ = std::string(whole);
        } else {
            repaired_ = repair_utf8(whole);
        }
        return std::string_view(repaired_);
    }
    return std::string_view();
}

Result<void> TextStream::finish() {
    if (progress_) return progress_(bytes_read_, rows_read_);
    return {};
}

Result<bool> CsvRecords::refill() {
    // Must run before chunk_ is replaced. Positions count bytes of the text, not of the file:
    // after a dropped byte-order mark they are 3 lower than the place in the file.
    chunk_start_ += chunk_.size();
    auto next = text_.next();
    if (!next) return next.error();
    chunk_ = *next;
    pos_ = 0;
    if (chunk_.empty()) at_end_ = true;
    return !at_end_;
}

Result<bool> CsvRecords::next(std::vector<std::string_view>& fields) {
    enum class State { field_start, unquoted, quoted, quote_in_quoted };
    State state = State::field_start;
    record_.clear();
    spans_.clear();
    std::size_t field_begin = 0;
    std::uint64_t record_begin = consumed_;
    // A field is noted as offset and length, because record_ may move as it grows and a view taken
    // early would dangle. deliver() makes the views once the record is complete.
    auto end_field = [&] {
        spans_.emplace_back(field_begin, record_.size() - field_begin);
        field_begin = record_.size();
    };
    auto deliver = [&] {
        fields.clear();
        for (const auto& [at, n] : spans_) fields.emplace_back(record_.data() + at, n);
        return true;
    };
    for (;;) {
        if (pos_ >= chunk_.size()) {
            if (at_end_) break;
            auto more = refill();
            if (!more) return more.error();
            if (!*more) break;
        }
        // Stops an unclosed quote from pulling the whole file into record_. The test runs once per
        // step, not per byte, so the last run taken can go past the limit.
        if (chunk_start_ + pos_ - record_begin > kMaxRecordBytes) return unreadable_table();
        char c = chunk_[pos_];
        // The carriage return has already ended the record, and its line feed may only arrive with
        // the next chunk, so a flag remembers to swallow it. Otherwise it would be taken for a
        // line end of its own.
        if (skip_lf_) {
            skip_lf_ = false;
            if (c == '\n') {
                ++pos_;
                consumed_ = chunk_start_ + pos_;
                record_begin = consumed_;
                continue;
            }
        }
        switch (state) {
            case State::field_start:
                if (c == '\n' || c == '\r') {
                    ++pos_;
                    skip_lf_ = c == '\r';
                    consumed_ = chunk_start_ + pos_;
                    if (spans_.empty()) {  // a line with no characters is no record
                        record_begin = consumed_;
                        continue;
                    }
                    // A separator came just before this line end, so one more empty field is due:
                    // "a," gives two fields.
                    end_field();
                    return deliver();
                }
                if (c == sep_) {
                    ++pos_;
                    end_field();
                    continue;
                }
                // A quote opens a quoted field only as its first character; inside an unquoted
                // field it is plain text.
                if (c == '"') {
                    ++pos_;
                    state = State::quoted;
                    continue;
                }
                state = State::unquoted;
                [[fallthrough]];
            case State::unquoted: {
                // Take the run up to the next separator or line end at once.
                std::size_t start = pos_;
                while (pos_ < chunk_.size()) {
                    char d = chunk_[pos_];
                    if (d == sep_ || d == '\n' || d == '\r') break;
                    ++pos_;
                }
                record_.append(chunk_.data() + start, pos_ - start);
                // The chunk ran out in mid-field. The state stays unquoted, so the run goes on in
                // the next chunk.
                if (pos_ >= chunk_.size()) continue;
                char d = chunk_[pos_++];
                end_field();
                if (d == sep_) {
                    state = State::field_start;
                    continue;
                }
                skip_lf_ = d == '\r';
                consumed_ = chunk_start_ + pos_;
                return deliver();
            }
            case State::quoted: {
                // Separators and line ends are plain data here, so the search can jump straight to
                // the next quote.
                const void* quote = std::memchr(chunk_.data() + pos_, '"', chunk_.size() - pos_);
                std::size_t end = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - chunk_.data())
                                        : chunk_.size();
                record_.append(chunk_.data() + pos_, end - pos_);
                pos_ = end;
                if (quote) {
                    ++pos_;
                    state = State::quote_in_quoted;
                }
                continue;
            }
            case State::quote_in_quoted:
                // A doubled quote stands for one: "a""b" gives a"b. The pair may be split between
                // two chunks, since the state carries over the refill.
                if (c == '"') {
                    ++pos_;
                    record_.push_back('"');
                    state = State::quoted;
                    continue;
                }
                // Text after the closing quote is kept up to the separator.
                state = State::unquoted;
                // The character is not consumed; the next step reads it as unquoted text, so "a"x
                // gives ax.
                continue;
        }
    }
    // The end of the text.
    if (state == State::quoted) return unreadable_table();
    consumed_ = chunk_start_ + pos_;
    // Nothing is pending, so this is the true end. A last line without a line end still falls
    // through and is delivered.
    if (state == State::field_start && spans_.empty()) return false;
    end_field();
    return deliver();
}

void DelimiterGuess::end_line() {
    if (line_ >= skip_ && kept_.size() < 6) kept_.push_back(counts_);
    ++line_;
    counts_ = {};
    line_open_ = false;
}

void DelimiterGuess::feed(std::string_view text) {
    for (char c : text) {
        if (done()) return;
        line_open_ = true;
        if (c == '\n') {
            end_line();
            continue;
        }
        // Stands after the line-end test, so that skipped lines still advance line_.
        if (line_ < skip_) continue;
        for (int i = 0; i < 4; ++i)
            if (c == kCandidates[i]) ++counts_[i];
    }
}

char DelimiterGuess::finish() {
    if (line_open_ && !done()) end_line();
    if (kept_.empty()) return ',';
    int best = -1;
    std::size_t best_agreement = 0, best_count = 0;
    // Each candidate is judged by how many kept lines repeat its count from the first one, then by
    // that count. For the lines "a;b,c" and "d;e" the comma agrees on one line and the semicolon
    // on both, so the semicolon wins.
    for (int i = 0; i < 4; ++i) {
        std::size_t count = kept_[0][i];
        if (count == 0) continue;
        std::size_t agreement = 0;
        for (const auto& line : kept_) agreement += line[i] == count ? 1 : 0;
        if (best < 0 || agreement > best_agreement || (agreement == best_agreement && count > best_count)) {
            best = i;
            best_agreement = agreement;
            best_count = count;
        }
    }
    return best < 0 ? ',' : kCandidates[best];
}

char detect_delimiter(std::string_view text, std::size_t skip_rows) {
    DelimiterGuess guess(skip_rows);
    guess.feed(text);
    return guess.finish();
}

}  // namespace vuo
