#include "modules/ingestion/json_input.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vuo {

namespace {

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A run of number characters as JSON's grammar reads it, in one pass: whether it is a number at all (only a
// real number may be replaced, or a broken file would turn valid), whether it has a fraction or an
// exponent (the library reads only those, and overflowing integers, as floats), and its value when every
// digit fits 53 bits and the power of ten is at most 22: then one multiplication or division of two exact
// doubles is the correctly rounded value, the same the library's strtod gives.
struct NumberText {
    bool valid = false;
    bool fraction_or_exponent = false;
    bool exact = false;
    double value = 0;
};

NumberText read_number_text(std::string_view s) {
    constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr std::uint64_t kMaxExact = std::uint64_t{1} << 53;
    NumberText out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::uint64_t w = 0;
    int digits = 0;  // taken into w, leading zeros left out: at most 19 cannot overflow it
    bool fits = true;
    long scale = 0;  // the power of ten the digits are multiplied by
    auto digit = [&](char c) {
        if (w == 0 && c == '0') return;
        if (++digits > 19) fits = false;
        else w = w * 10 + static_cast<unsigned>(c - '0');
    };
    bool negative = i < n && s[i] == '-';
    if (negative) ++i;
    if (i < n && s[i] == '0') {
        ++i;
    } else {
        std::size_t from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') digit(s[i++]);
        if (i == from) return out;
    }
    if (i < n && s[i] == '.') {
        out.fraction_or_exponent = true;
        std::size_t from = ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            digit(s[i++]);
            --scale;
        }
        if (i == from) return out;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        out.fraction_or_exponent = true;
        ++i;
        bool minus = i < n && s[i] == '-';
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t from = i;
        long e = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') {
            if (e < 100000) e = e * 10 + (s[i] - '0');
            ++i;
        }
        if (i == from) return out;
        scale += minus ? -e : e;
    }
    if (i != n) return out;
    out.valid = true;
    if (fits && w <= kMaxExact && scale >= -22 && scale <= 22) {
        double v = static_cast<double>(w);
        v = scale < 0 ? v / kPowers[-scale] : v * kPowers[scale];
        out.value = negative ? -v : v;
        out.exact = true;
    }
    return out;
}

const char kEmptyText[] = "\"\"";

// A piece of structure and numbers is handed over at most this long, so the place an item is said to end
// stays near where it really ends.
constexpr std::size_t kPieceBytes = 4096;

}  // namespace

bool JsonInput::replace_number(std::string_view written) {
    NumberText t = read_number_text(written);
    if (!t.valid) return false;
    if (t.fraction_or_exponent) {
        double value = t.value;
        auto [end, ec] = t.exact ? std::from_chars_result{written.data() + written.size(), std::errc()}
                                 : std::from_chars(written.data(), written.data() + written.size(), value);
        if (ec == std::errc() && end == written.data() + written.size()) {
            replaced_.push_back({++texts_, value, {}});
            return true;
        }
        // from_chars refuses what overflows and what underflows alike; the library keeps an underflow.
    } else if (written.size() < 300) {
        return false;  // only some 300 digits can pass the largest double
    }
    std::string copy(written);
    if (!std::isinf(std::strtod(copy.c_str(), nullptr))) return false;
    replaced_.push_back({++texts_, std::nullopt, std::move(copy)});
    return true;
}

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
        if (end == size) {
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
            if (replace_number(number_)) serve(kEmptyText, 2);
            else serve(number_.data(), number_.size());
            return static_cast<unsigned char>(serve_[0]);
        }
    }
    // Structure, blanks, words and numbers up to the next text, as one piece: the chunk's own bytes, or a
    // copy when a number in it is handed over as a text.
    const std::size_t limit = std::min(size, at + kPieceBytes);
    std::size_t i = at, copied = at;
    bool translated = false;
    while (i < limit && data[i] != '"') {
        char d = data[i];
        if (d != '-' && !(d >= '0' && d <= '9')) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < size && number_char(data[end])) ++end;
        if (end == size) break;  // read whole by the next call
        if (replace_number(std::string_view(data + i, end - i))) {
            if (!translated) translated_.clear();
            translated_.append(data + copied, i - copied);
            translated_.append(kEmptyText, 2);
            copied = end;
            translated = true;
        }
        i = end;
    }
    chunk_pos_ = i;
    if (!translated) {
        serve(data + at, i - at);
    } else {
        translated_.append(data + copied, i - copied);
        serve(translated_.data(), translated_.size());
    }
    return static_cast<unsigned char>(serve_[0]);
}

Result<void> JsonInput::finish() {
    if (failure_) return *failure_;
    if (progress_) return progress_(bytes_read_, rows_read_);
    return {};
}

}  // namespace vuo
