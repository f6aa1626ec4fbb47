/*
 * Turns a list of note objects into one JSON, CSV or SRT text. Fields are read through two
 * type-checked helpers that give nothing when a field is missing or has the wrong type, and each
 * format then decides what stands in for nothing: null in JSON, an empty field in CSV, a default
 * time or empty text in SRT. Notes keep the order of the list, and no state is held between calls.
 */
#include "modules/media/export.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "kernel/numbers.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Strict about type: a time stored as the text "12" counts as absent and is not converted.
std::optional<double> number_of(const Json& note, const char* key) {
    if (!note.is_object()) return std::nullopt;
    auto it = note.find(key);
    if (it == note.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> text_of(const Json& note, const char* key) {
    if (!note.is_object()) return std::nullopt;
    auto it = note.find(key);
    if (it == note.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Quotes a value only if it holds a comma, a quote or a line break, doubling inner quotes: a "b"
// becomes "a ""b""".
std::string csv_field(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string srt_time(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, becomes 0 along with
    // negative times.
    if (!(seconds > 0)) seconds = 0;
    // Rounding comes before the split into units so that it carries: 59.9996 becomes 60000 ms and
    // prints 00:01:00,000.
    const auto ms = static_cast<std::uint64_t>(std::round(seconds * 1000.0));
    char tail[32];
    std::snprintf(tail, sizeof tail, ":%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 60000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
    // Hours do not wrap at 24 and may grow past two digits.
    std::string hours = std::to_string(ms / 3600000);
    if (hours.size() < 2) hours = "0" + hours;
    return hours + tail;
}

// Drops blank lines, since a blank line ends a cue in SRT: label "Gate" with note "open\n\nleft"
// gives "Gate: open" and "left".
std::string cue_text(const Json& note) {
    std::string text = text_of(note, "label").value_or("");
    const std::string body(trim_white(text_of(note, "note").value_or("")));
    if (!body.empty()) text += ": " + body;
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trim_white(std::string_view(text).substr(start, end - start));
        if (!line.empty()) out += (out.empty() ? "" : "\n") + std::string(line);
        start = end + 1;
    }
    return out;
}

Result<std::string> write_failure() { return internal_error("could not write the notes"); }

}  // namespace

// All five keys are present in the result, and numbers pass through double, so a stored 3 is
// dumped as 3.0.
Json video_note_json(const Json& note) {
    auto number = [&](const char* key) { auto v = number_of(note, key); return v ? Json(*v) : Json(nullptr); };
    auto text = [&](const char* key) { auto v = text_of(note, key); return v ? Json(*v) : Json(nullptr); };
    return Json{{"class", text("class")}, {"label", text("label")}, {"note", text("note")},
                {"t_end", number("t_end")}, {"t_start", number("t_start")}};
}

Result<std::string> export_video_notes(const std::string& format, const std::vector<Json>& notes) {
    if (format == "json") {
        Json list = Json::array();
        for (const Json& note : notes) list.push_back(video_note_json(note));
        // dump throws on a string that is not valid UTF-8.
        try {
            return list.empty() ? std::string("[]") : list.dump(2);
        } catch (const std::exception&) {
            return write_failure();
        }
    }
    if (format == "csv") {
        std::string out = "t_start,t_end,label,class,note\n";
        for (const Json& note : notes) {
            auto number = [&](const char* key) { auto v = number_of(note, key); return v ? plain_decimal_text(*v) : ""; };
            auto text = [&](const char* key) { return csv_field(text_of(note, key).value_or("")); };
            out += number("t_start") + "," + number("t_end") + "," + text("label") + "," + text("class") + "," +
                   text("note") + "\n";
        }
        // Joining strings checks no encoding, so the finished text is tested here.
        if (!valid_utf8(out)) return write_failure();
        return out;
    }
    if (format == "srt") {
        std::string out;
        std::size_t n = 0;
        for (const Json& note : notes) {
            const double start = number_of(note, "t_start").value_or(0);
            const auto end_value = number_of(note, "t_end");
            // Without an end the cue lasts three seconds: a start of 10 ends at 00:00:13,000.
            const double end = end_value ? *end_value : start + 3;
            out += std::to_string(++n) + "\n" + srt_time(start) + " --> " + srt_time(end) + "\n" + cue_text(note) +
                   "\n\n";
        }
        return out;
    }
    // Format names match exactly, so "CSV" ends up here.
    return invalid("the format must be json, csv or srt");
}

}  // namespace vuo
