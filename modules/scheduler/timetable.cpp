/*
 * Turns the timetable members of a task into a Timetable and computes the next run from it, all in
 * UTC. check_timetable reads the JSON and gives either a filled Timetable or a message for the
 * editor; timetable_next then needs only that value and the current time. The hooks and the runner
 * call them in this order, and the small functions at the end convert between the clock, UtcTime
 * and the stored texts.
 */
#include "modules/scheduler/timetable.h"

#include <date/date.h>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/text.h"

namespace vuo {

namespace {

const char* const kBadRepeat = "\"repeat\" must be every_minutes, daily or weekly";
const char* const kBadWeekday = "a weekly task needs a \"weekday\": mon, tue, wed, thu, fri, sat or sun";
const char* const kBadAt = "\"at\" must be a time of day in UTC like 09:30";

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

const Json* member(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

Error bad_every_minutes() {
    return invalid("\"every_minutes\" must be a whole number from " + std::to_string(kMinEveryMinutes) + " to " +
                   std::to_string(kMaxEveryMinutes));
}

// Only a number written without fraction or exponent counts, so 5.0 is refused like "5".
Result<std::int64_t> read_every_minutes(const Json& data) {
    const Json* v = member(data, "every_minutes");
    if (!v || !v->is_number_integer()) return bad_every_minutes();
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(kMaxEveryMinutes)) return bad_every_minutes();
        return static_cast<std::int64_t>(n);
    }
    auto n = v->get<std::int64_t>();
    if (n < kMinEveryMinutes || n > kMaxEveryMinutes) return bad_every_minutes();
    return n;
}

}  // namespace

// Example: " 09:30 " is trimmed to 09:30 and gives 9 * 3600 + 30 * 60 = 34200. The latest time
// accepted is 23:59, which gives 86340; 24:00 is refused.
Result<int> read_time_of_day(const Json& data) {
    const Json* v = member(data, "at");
    std::string_view text;
    if (v && v->is_string()) text = trim_white(v->get_ref<const std::string&>());
    // The length is tested first, so the indexes that follow are in range; a missing or non-string
    // "at" leaves text empty and fails here.
    if (text.size() != 5 || text[2] != ':' || !ascii_digit(text[0]) || !ascii_digit(text[1]) ||
        !ascii_digit(text[3]) || !ascii_digit(text[4]))
        return invalid(kBadAt);
    int hours = (text[0] - '0') * 10 + (text[1] - '0');
    int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) return invalid(kBadAt);
    return hours * 3600 + minutes * 60;
}

std::optional<int> parse_weekday(std::string_view text) {
    static const char* const names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    for (int i = 0; i < 7; ++i)
        if (text == names[i]) return i;
    return std::nullopt;
}

// Reads just the members its kind of repeat needs. An every_minutes task returns before "at" and
// "weekday" are looked at, so leftovers from an earlier timetable do no harm.
Result<Timetable> check_timetable(const Json& data) {
    const Json* repeat = member(data, "repeat");
    if (!repeat || !repeat->is_string()) return invalid(kBadRepeat);
    const std::string& how = repeat->get_ref<const std::string&>();
    Timetable t;
    if (how == "every_minutes") {
        auto n = read_every_minutes(data);
        if (!n) return n.error();
        t.repeat = Timetable::Repeat::every_minutes;
        t.minutes = *n;
        return t;
    }
    if (how == "weekly") {
        // A missing weekday is reported before a bad time of day.
        const Json* day = member(data, "weekday");
        std::optional<int> weekday;
        if (day && day->is_string()) weekday = parse_weekday(day->get_ref<const std::string&>());
        if (!weekday) return invalid(kBadWeekday);
        t.repeat = Timetable::Repeat::weekly;
        t.weekday = *weekday;
    } else if (how == "daily") {
        t.repeat = Timetable::Repeat::daily;
    } else {
        return invalid(kBadRepeat);
    }
    auto at = read_time_of_day(data);
    if (!at) return at.error();
    t.time_of_day = *at;
    return t;
}

UtcTime timetable_next(const Timetable& t, UtcTime now) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    if (t.repeat == Timetable::Repeat::every_minutes) return now + minutes(t.minutes);
    // Midnight UTC of the current day, the base to which the day offset and time of day are added.
    const date::sys_days today = date::floor<date::days>(now);
    int ahead = 0;
    date::days period{1};
    if (t.repeat == Timetable::Repeat::weekly) {
        // iso_encoding: Monday 1 .. Sunday 7.
        int d = static_cast<int>(date::weekday{today}.iso_encoding()) - 1;
        // In C++ the remainder of a negative number is negative, hence the + 7 and second % 7. On
        // a Wednesday (2) with a Monday task (0), -2 becomes 5 days ahead; on the same weekday it
        // is 0.
        ahead = ((t.weekday - d) % 7 + 7) % 7;
        period = date::days{7};
    }
    UtcTime candidate = today + date::days{ahead} + seconds(t.time_of_day);
    // Strictly later, so a daily 09:30 task started at exactly 09:30 is planned for tomorrow and
    // is not due again at once. A weekly task whose time has passed today moves on by 7 days.
    if (candidate > now) return candidate;
    return candidate + period;
}

UtcTime utc_now() { return UtcTime{std::chrono::milliseconds{wall_millis()}}; }

// UtcTime counts milliseconds, so its count is passed on without scaling. The runner's due query
// compares these texts, so their form must stay sortable.
std::string format_time_text(UtcTime t) { return time_text_of_millis(t.time_since_epoch().count()); }

std::optional<UtcTime> parse_time_text(std::string_view text) {
    // The shared reader of dates and times, without its bare-date form: a stored run time always has a time.
    auto ms = instant_millis(text);
    if (!ms) return std::nullopt;
    return UtcTime{std::chrono::milliseconds{*ms}};
}

}  // namespace vuo
