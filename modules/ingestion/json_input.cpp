#include "modules/ingestion/json_input.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vuo {

namespace {

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// JSON's number grammar exactly: only a real number may be replaced, or a broken file would turn valid.
bool json_number(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') ++i;
    else if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// Every number of the file passes here, most of them a few characters long.
bool has_exponent(std::string_view s) {
    for (char c : s)
        if (c == 'e' || c == 'E') return true;
    return false;
}

bool too_large(const std::string& s) {
    // Only an exponent or some 300 digits can pass the largest double.
    if (s.size() < 300 && !has_exponent(s)) return false;
    if (!json_number(s)) return false;
    return std::isinf(std::strtod(s.c_str(), nullptr));
}

}  // namespace

bool JsonInput::refill() {
    if (ended_) return false;
    chunk_start_ += chunk_.size();
    chunk_pos_ = 0;
    auto next = source_.next();
    if (!next) {
        failure_ = next.error();
        ended_ = true;
        chunk_ = {};
        return false;
    }
    chunk_ = *next;
    bytes_read_ += chunk_.size();
    if (progress_ && bytes_read_ - reported_ >= kProgressBytes) {
        reported_ = bytes_read_;
        auto go_on = progress_(bytes_read_, rows_read_);
        if (!go_on) {
            failure_ = go_on.error();
            ended_ = true;
            chunk_ = {};
            return false;
        }
    }
    if (chunk_.empty()) ended_ = true;
    return !ended_;
}

void JsonInput::serve(const char* data, std::size_t n) {
    serve_ = data;
    pos_ = 0;
    end_ = n;
}

int JsonInput::classify() {
    if (chunk_pos_ >= chunk_.size() && !refill()) return -1;
    const char* data = chunk_.data();
    std::size_t size = chunk_.size();
    std::size_t at = chunk_pos_;
    char c = data[at];
    if (escaped_) {
        escaped_ = false;
        chunk_pos_ = at + 1;
        serve(data + at, 1);
        return static_cast<unsigned char>(c);
    }
    if (in_text_) {
        std::size_t end = at;
        while (end < size && data[end] != '"' && data[end] != '\\') ++end;
        if (end == at) {
            end = at + 1;
            if (c == '"') in_text_ = false;
            else escaped_ = true;
        }
        chunk_pos_ = end;
        serve(data + at, end - at);
        return static_cast<unsigned char>(c);
    }
    if (c == '"') {
        in_text_ = true;
        ++texts_;
        chunk_pos_ = at + 1;
        serve(data + at, 1);
        return '"';
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        std::size_t end = at;
        while (end < size && number_char(data[end])) ++end;
        if (end < size) {
            chunk_pos_ = end;
            std::string_view written(data + at, end - at);
            if (written.size() < 300 && !has_exponent(written)) {
                serve(data + at, end - at);
                return static_cast<unsigned char>(c);
            }
            number_.assign(written);
        } else {
            // The number goes on in the next chunk.
            number_.assign(data + at, end - at);
            chunk_pos_ = end;
            while (refill()) {
                std::size_t k = 0;
                while (k < chunk_.size() && number_char(chunk_[k])) ++k;
                number_.append(chunk_.data(), k);
                chunk_pos_ = k;
                if (k < chunk_.size() || number_.size() > kMaxRecordBytes) break;
            }
        }
        if (too_large(number_)) {
            ++texts_;
            replaced_.push_back({texts_, number_});
            number_ = "\"\"";
        }
        serve(number_.data(), number_.size());
        return static_cast<unsigned char>(number_[0]);
    }
    // Structure, blanks and words: nothing to look at until the next text or number.
    std::size_t end = at + 1;
    while (end < size && data[end] != '"' && data[end] != '-' && !(data[end] >= '0' && data[end] <= '9')) ++end;
    chunk_pos_ = end;
    serve(data + at, end - at);
    return static_cast<unsigned char>(c);
}

Result<void> JsonInput::finish() {
    if (failure_) return *failure_;
    if (progress_) return progress_(bytes_read_, rows_read_);
    return {};
}

}  // namespace vuo
