#pragma once
// The bytes of a JSON pass as the JSON library's input, one character at a time. Numbers that no 64-bit
// float can hold would stop the library's parser, so each such number reaches it as an empty text instead,
// and the reader is told which text it stands for (by its place among the texts of the file). Numbers with
// a fraction or an exponent reach it the same way, read here to the value the library would give them:
// its own reading of them cost more than the rest of its parse of a file of coordinates.
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/validate/json_depth.h"
#include "modules/ingestion/table.h"

namespace vuo {

class JsonInput {
public:
    JsonInput(ByteSource& source, const ReadProgress& progress, const std::int64_t& rows_read)
        : source_(source), progress_(progress), rows_read_(rows_read) {}

    int peek() {
        if (pos_ < end_) return static_cast<unsigned char>(serve_[pos_]);
        return classify();
    }
    void advance() { ++pos_; }

    // A number handed over as an empty text: the text's place among the file's texts (members' names
    // included), and its value, or the number as written when no 64-bit float holds it.
    struct Replaced {
        std::uint64_t text_number = 0;
        std::optional<double> value;
        std::string written;
    };
    // In file order; rarely more than one waits, so the storage is reused rather than freed.
    class ReplacedQueue {
    public:
        bool empty() const { return head_ == items_.size(); }
        Replaced& front() { return items_[head_]; }
        void pop_front() {
            if (++head_ == items_.size()) {
                items_.clear();
                head_ = 0;
            }
        }
        void push_back(Replaced r) { items_.push_back(std::move(r)); }

    private:
        std::vector<Replaced> items_;
        std::size_t head_ = 0;
    };
    ReplacedQueue& replaced() { return replaced_; }
    std::uint64_t offset() const { return chunk_start_ + chunk_pos_; }
    const std::optional<Error>& failure() const { return failure_; }
    Result<void> finish();

private:
    int classify();
    bool refill();
    void serve(const char* data, std::size_t n);
    // True when the number is handed over as an empty text (its reading queued).
    bool replace_number(std::string_view written);

    ByteSource& source_;
    const ReadProgress& progress_;
    const std::int64_t& rows_read_;
    std::string_view chunk_;
    std::size_t chunk_pos_ = 0;  // the next character of the chunk not yet handed to serve
    std::uint64_t chunk_start_ = 0;
    bool ended_ = false;
    const char* serve_ = nullptr;
    std::size_t pos_ = 0, end_ = 0;
    bool in_text_ = false;
    bool escaped_ = false;  // the last character served was a backslash inside a text
    std::uint64_t texts_ = 0;
    std::string number_;
    std::string translated_;
    ReplacedQueue replaced_;
    std::optional<Error> failure_;
    std::uint64_t bytes_read_ = 0, reported_ = 0;
};

struct JsonInputIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    JsonInput* input = nullptr;  // none: the end

    char operator*() const { return static_cast<char>(input->peek()); }
    JsonInputIterator& operator++() {
        input->advance();
        return *this;
    }
    bool at_end() const { return input == nullptr || input->peek() < 0; }
    bool operator==(const JsonInputIterator& other) const { return at_end() == other.at_end(); }
    bool operator!=(const JsonInputIterator& other) const { return !(*this == other); }
};

inline Error json_too_deep_error() {
    return invalid("The file is nested too deeply: more than " + std::to_string(kMaxJsonDepth) +
                   " levels of lists and objects.");
}

// Drives a SAX reader over the whole input: false when the library refused the text or a handler threw
// (the input's own failure and the reader's stop are the caller's to look at first).
template <typename Sax>
bool sax_parse_input(JsonInput& input, Sax& sax) {
    try {
        JsonInputIterator begin{&input}, end{};
        return Json::sax_parse(begin, end, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vuo
