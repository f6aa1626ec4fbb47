#include "modules/geo/geotiff_notes.h"

#include <date/date.h>
#include <re2/re2.h>

#include <chrono>
#include <sstream>

#include "kernel/text.h"
#include "modules/geo/tiff_reader.h"

namespace vuo {

namespace {

using NoteItems = std::vector<std::pair<std::string, std::string>>;

const std::string* note_item(const NoteItems& items, std::string_view name) {
    for (const auto& [n, v] : items)
        if (n == name) return &v;
    return nullptr;
}

const std::string* note_first_item(const NoteItems& items, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        if (const std::string* v = note_item(items, name)) return v;
    return nullptr;
}

// The whole text must match the pattern; the date must be a real one (date::parse checks the day).
bool note_parse_time(const std::string& text, const char* pattern, date::sys_seconds& out) {
    std::istringstream in(text);
    date::sys_time<std::chrono::milliseconds> t;
    in >> date::parse(pattern, t);
    if (in.fail()) return false;
    if (in.peek() != std::char_traits<char>::eof()) return false;
    out = std::chrono::floor<std::chrono::seconds>(t);
    return true;
}

bool note_parse_day(const std::string& text, const char* pattern, date::sys_seconds& out) {
    std::istringstream in(text);
    date::sys_days d;
    in >> date::parse(pattern, d);
    if (in.fail()) return false;
    if (in.peek() != std::char_traits<char>::eof()) return false;
    out = d;
    return true;
}

bool note_all_digits(std::string_view s, std::size_t from, std::size_t n) {
    if (s.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::optional<std::string> note_time(std::string_view candidate) {
    std::string text(trim_white(candidate));
    while (!text.empty() && text.back() == 'Z') text.pop_back();
    for (char& c : text)
        if (c == 'T') c = ' ';
    date::sys_seconds t;
    bool ok = false;
    // The fixed shapes are checked first so date::parse's lenient widths cannot take e.g. a one-digit month.
    bool exif = text.size() == 19 && note_all_digits(text, 0, 4) && text[4] == ':' && text[7] == ':' && text[10] == ' ';
    bool iso = text.size() >= 19 && note_all_digits(text, 0, 4) && text[4] == '-' && text[7] == '-' && text[10] == ' ';
    if (exif) ok = note_parse_time(text, "%Y:%m:%d %H:%M:%S", t);
    if (!ok && iso && text.size() == 19) ok = note_parse_time(text, "%Y-%m-%d %H:%M:%S", t);
    if (!ok && iso && text.size() > 20 && text[19] == '.' && note_all_digits(text, 20, text.size() - 20)) {
        std::string whole = text.substr(0, 19);
        ok = note_parse_time(whole, "%Y-%m-%d %H:%M:%S", t);
    }
    if (!ok && text.size() == 10 && text[4] == '-' && text[7] == '-') ok = note_parse_day(text, "%Y-%m-%d", t);
    if (!ok && text.size() == 10 && text[4] == ':' && text[7] == ':') ok = note_parse_day(text, "%Y:%m:%d", t);
    if (!ok && text.size() == 8 && note_all_digits(text, 0, 8)) ok = note_parse_day(text, "%Y%m%d", t);
    if (!ok) return std::nullopt;
    return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}

}  // namespace

NoteItems metadata_items(std::string_view text) {
    // Compiled per call: notes are read once per opened picture.
    RE2 item(R"re(<Item\s+name="([^"]+)"[^>]*>([^<]*)</Item>)re");
    NoteItems out;
    re2::StringPiece input(text.data(), text.size());
    std::string name, value;
    while (RE2::FindAndConsume(&input, item, &name, &value)) out.emplace_back(name, value);
    return out;
}

std::optional<std::string> clean_note(std::string_view text) {
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < 60) {
        std::size_t before = pos;
        if (!next_code_point(text, pos)) pos = before + 1;
        ++count;
    }
    std::string_view kept = trim_white(text.substr(0, pos));
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

PictureNotes notes_from_texts(const std::optional<std::string>& date_time, const std::optional<std::string>& metadata) {
    NoteItems items = metadata ? metadata_items(*metadata) : NoteItems{};
    PictureNotes notes;
    const std::string* when = note_first_item(items, {"ACQUISITIONDATETIME", "ACQUISITION_DATE", "SENSING_TIME"});
    std::optional<std::string> candidate;
    if (when) candidate = *when;
    else if (date_time) candidate = *date_time;
    else if (const std::string* v = note_item(items, "TIFFTAG_DATETIME")) candidate = *v;
    if (candidate) notes.acquired_at = note_time(*candidate);
    if (const std::string* v = note_first_item(items, {"SENSOR_TYPE", "DATA_TYPE", "DATATYPE"}))
        notes.data_type_hint = clean_note(ascii_lower(*v));
    if (const std::string* v = note_first_item(items, {"PROVIDER", "PLATFORM", "SATELLITE"})) notes.provider = clean_note(*v);
    if (const std::string* v = note_first_item(items, {"PRODUCT_TYPE", "PRODUCT"})) notes.product = clean_note(*v);
    return notes;
}

PictureNotes read_picture_notes(TiffFile& tiff) {
    std::optional<std::string> date_time = tiff.get_text(306);
    if (date_time) date_time = std::string(trim_white(*date_time));
    return notes_from_texts(date_time, tiff.get_text(42112));
}

}  // namespace vuo
