/*
 * Turns dates and times given as text into one fixed UTC form such as 2026-10-21T09:30:00.000Z, or
 * into a count of milliseconds. Both public functions trim the text and pass it to read_date_time,
 * which checks each part at its place, applies the offset and writes the result through
 * write_instant. instant_millis then reads its numbers back out of that text, so it depends on the
 * exact positions write_instant uses.
 */
#include "kernel/datetime.h"

#include <date/date.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "kernel/text.h"

namespace vuo {

namespace {

const char* const kBadTime = "must be a date like 2026-10-21 or a time like 2026-10-21T09:30:00Z";

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at pos.
std::optional<int> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
    // Text that is too short gives none here, so callers may ask for positions past the end.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!digit(s[i])) return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// YYYY-MM-DD at the start of s, as days since 1970-01-01 when the day exists.
std::optional<date::sys_days> read_date(std::string_view s) {
    auto y = fixed_digits(s, 0, 4);
    auto m = fixed_digits(s, 5, 2);
    auto d = fixed_digits(s, 8, 2);
    // The digit checks come first: once they pass, s has at least ten characters and s[4] and s[7]
    // exist. Whatever follows the date is left to the caller.
    if (!y || !m || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
    date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                             date::day{static_cast<unsigned>(*d)}};
    // Refuses days the calendar lacks, such as 2026-02-30.
    if (!ymd.ok()) return std::nullopt;
    return date::sys_days{ymd};
}

std::string write_instant(date::sys_days day, int minute_of_day, int second, int millis) {
    date::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const int hour = minute_of_day / 60, minute = minute_of_day % 60;
    // Table loads read every time cell through here: digits that fit their widths are written directly.
    const int fields[] = {year, month, mday, hour, minute, second, millis};
    // Bounds on digit width, not on the calendar; a value outside them takes the snprintf path.
    const int limits[] = {9999, 99, 99, 99, 99, 99, 999};
    const std::size_t places[] = {0, 5, 8, 11, 14, 17, 20};
    std::string out = "0000-00-00T00:00:00.000Z";
    for (int i = 0; i < 7; ++i) {
        int value = fields[i];
        if (value < 0 || value > limits[i]) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, mday, hour, minute,
                          second, millis);
            return buf;
        }
        // Fills each field from its last digit to its first, so 7 milliseconds become 007. The
        // break ends the loop because at is unsigned and the year starts at 0.
        for (std::size_t at = places[i] + (i == 0 ? 3 : i == 6 ? 2 : 1);; --at) {
            out[at] = static_cast<char>('0' + value % 10);
            value /= 10;
            if (at == places[i]) break;
        }
    }
    return out;
}

// An offset can push a valid date out of four digits: 9999-12-31T23:30:00-01:00 falls in year
// 10000.
bool within_years(date::sys_days day) {
    int y = static_cast<int>(date::year_month_day{day}.year());
    return y >= 0 && y <= 9999;
}

std::optional<std::string> read_date_time(std::string_view s) {
    // The shortest form is 19 characters plus "Z", which also keeps the fixed indexes below in
    // range.
    if (s.size() < 20) return std::nullopt;
    auto day = read_date(s);
    if (!day) return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    auto hh = fixed_digits(s, 11, 2);
    auto mm = fixed_digits(s, 14, 2);
    auto ss = fixed_digits(s, 17, 2);
    if (!hh || !mm || !ss || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (*hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
    std::size_t pos = 19;
    int millis = 0;
    if (s[pos] == '.') {
        ++pos;
        std::size_t begin = pos;
        while (pos < s.size() && digit(s[pos])) {
            // Digits after the third are skipped, so .123987 gives 123 and a long fraction cannot
            // overflow.
            if (pos - begin < 3) millis = millis * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == begin) return std::nullopt;
        // Scales short fractions: .5 becomes 500.
        for (std::size_t n = pos - begin; n < 3; ++n) millis *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = fixed_digits(s, pos + 1, 2);
        auto om = fixed_digits(s, pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // The offset moves hours and minutes only, so a leap second stays second 60 and the text still sorts in order.
    int minutes = *hh * 60 + *mm - offset;
    int day_shift = 0;
    // 01:00+02:00 gives -60, which becomes 23:00 the day before. Offsets stay below 24 hours, so
    // one day's shift is enough.
    if (minutes < 0) {
        minutes += 1440;
        day_shift = -1;
    } else if (minutes >= 1440) {
        minutes -= 1440;
        day_shift = 1;
    }
    date::sys_days utc_day = *day + date::days{day_shift};
    if (!within_years(utc_day)) return std::nullopt;
    return write_instant(utc_day, minutes, *ss, millis);
}

}  // namespace

Result<std::string> parse_date_or_time(std::string_view text) {
    std::string_view s = trim_white(text);
    if (auto t = read_date_time(s)) return *t;
    // The exact length matters because read_date ignores trailing text.
    if (s.size() == 10) {
        if (auto day = read_date(s)) return write_instant(*day, 0, 0, 0);
    }
    return invalid(kBadTime);
}

}  // namespace vuo

namespace vuo {

std::optional<std::int64_t> instant_millis(std::string_view text) {
    auto t = read_date_time(trim_white(text));
    if (!t) return std::nullopt;
    auto day = read_date(*t);
    // Days before 1970 count negative, so 1969-12-31T23:59:59.999Z gives -1.
    std::int64_t ms = static_cast<std::int64_t>(day->time_since_epoch().count()) * 86400000;
    ms += (*fixed_digits(*t, 11, 2) * 3600 + *fixed_digits(*t, 14, 2) * 60 + *fixed_digits(*t, 17, 2)) * 1000LL;
    return ms + *fixed_digits(*t, 20, 3);
}

}  // namespace vuo
