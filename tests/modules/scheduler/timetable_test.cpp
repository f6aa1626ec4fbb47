// The timetable's checks and next-run computation, on fixed moments.
#include <gtest/gtest.h>

#include "modules/scheduler/timetable.h"

namespace vuo {
namespace {

// Tests the scheduler's timetable rules with two tables of cases: one for what check_timetable
// accepts or refuses, one for the moment timetable_next gives. Refusals are compared with the
// whole message, so a change of wording in the timetable code has to be repeated in these
// constants. For next runs the path is text to text: at() parses a fixed moment, timetable_next
// works from it, and format_time_text gives the string that is compared. The last test pins down
// the parsing that the second table relies on.
const char* const kAtMessage = "\"at\" must be a time of day in UTC like 09:30";
const char* const kEveryMessage = "\"every_minutes\" must be a whole number from 5 to 10080";
const char* const kWeekdayMessage = "a weekly task needs a \"weekday\": mon, tue, wed, thu, fri, sat or sun";

// A text that does not parse marks the test as failed but does not stop it. The default UtcTime
// goes back so that the caller's expression can still be evaluated; ASSERT_TRUE would not compile
// here, as it needs a function that returns void.
UtcTime at(const std::string& text) {
    auto t = parse_time_text(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(UtcTime{});
}

TEST(SchedulerTimetableTest, ChecksEachFormWithItsOwnMessage) {
    struct Case {
        const char* name;
        Json data;
        const char* error;  // nullptr: accepted
    };
    // The limits are tried from both sides: 5 and 10080 pass, 4 and 10081 do not. 5.0 is refused
    // although it equals 5, because the number must be written as an integer. "weekly Mon, bad at"
    // holds two mistakes and expects the weekday message, which fixes the order of the checks. The
    // full-width digit takes three bytes, so that text shows five characters but is seven bytes
    // long.
    const std::vector<Case> cases = {
        {"daily at with spaces", {{"repeat", "daily"}, {"at", " 09:30 "}}, nullptr},
        {"daily midnight", {{"repeat", "daily"}, {"at", "00:00"}}, nullptr},
        {"daily 23:59", {{"repeat", "daily"}, {"at", "23:59"}}, nullptr},
        {"one-digit hour", {{"repeat", "daily"}, {"at", "9:30"}}, kAtMessage},
        {"with seconds", {{"repeat", "daily"}, {"at", "09:30:00"}}, kAtMessage},
        {"no colon", {{"repeat", "daily"}, {"at", "0930"}}, kAtMessage},
        {"point", {{"repeat", "daily"}, {"at", "09.30"}}, kAtMessage},
        {"hour 24", {{"repeat", "daily"}, {"at", "24:00"}}, kAtMessage},
        {"minute 60", {{"repeat", "daily"}, {"at", "12:60"}}, kAtMessage},
        {"empty at", {{"repeat", "daily"}, {"at", ""}}, kAtMessage},
        {"missing at", {{"repeat", "daily"}}, kAtMessage},
        {"at not text", {{"repeat", "daily"}, {"at", 930}}, kAtMessage},
        {"full-width digit", {{"repeat", "daily"}, {"at", "0\xef\xbc\x99:30"}}, kAtMessage},
        {"daily ignores the rest", {{"repeat", "daily"}, {"at", "09:30"}, {"weekday", "Mon"}, {"every_minutes", 1}}, nullptr},
        {"every 4", {{"repeat", "every_minutes"}, {"every_minutes", 4}}, kEveryMessage},
        {"every 10081", {{"repeat", "every_minutes"}, {"every_minutes", 10081}}, kEveryMessage},
        {"every 5.0", {{"repeat", "every_minutes"}, {"every_minutes", 5.0}}, kEveryMessage},
        {"every text 5", {{"repeat", "every_minutes"}, {"every_minutes", "5"}}, kEveryMessage},
        {"every -5", {{"repeat", "every_minutes"}, {"every_minutes", -5}}, kEveryMessage},
        {"every missing", {{"repeat", "every_minutes"}}, kEveryMessage},
        {"every 5", {{"repeat", "every_minutes"}, {"every_minutes", 5}}, nullptr},
        {"every 10080", {{"repeat", "every_minutes"}, {"every_minutes", 10080}}, nullptr},
        {"weekly Mon", {{"repeat", "weekly"}, {"weekday", "Mon"}, {"at", "08:00"}}, kWeekdayMessage},
        {"weekly Mon, bad at", {{"repeat", "weekly"}, {"weekday", "Mon"}, {"at", "8:00"}}, kWeekdayMessage},
        {"weekly monday", {{"repeat", "weekly"}, {"weekday", "monday"}, {"at", "08:00"}}, kWeekdayMessage},
        {"weekly no weekday", {{"repeat", "weekly"}, {"at", "08:00"}}, kWeekdayMessage},
        {"weekly bad at", {{"repeat", "weekly"}, {"weekday", "mon"}, {"at", "8:00"}}, kAtMessage},
        {"weekly sun", {{"repeat", "weekly"}, {"weekday", "sun"}, {"at", "08:00"}}, nullptr},
        {"no repeat", {{"at", "08:00"}}, "\"repeat\" must be every_minutes, daily or weekly"},
        {"repeat hourly", {{"repeat", "hourly"}}, "\"repeat\" must be every_minutes, daily or weekly"},
    };
    for (const auto& c : cases) {
        auto t = check_timetable(c.data);
        if (!c.error) {
            EXPECT_TRUE(t.ok()) << c.name << ": " << (t.ok() ? "" : t.error().message);
            continue;
        }
        // ASSERT leaves the whole test here, so the cases after a wrongly accepted one do not run.
        // The two lines below need it, since they read an error that only a refused result has.
        ASSERT_FALSE(t.ok()) << c.name;
        EXPECT_EQ(t.error().kind, ErrorKind::invalid) << c.name;
        EXPECT_EQ(t.error().message, c.error) << c.name;
    }
}

// Each row gives a fixed moment and the run that must follow it. From Tuesday 3 March at 08:00 the
// next Monday is 9 March, six days on; from Sunday 1 March at noon it is only 20 hours away.
TEST(SchedulerTimetableTest, NextRunIsStrictlyAfterNow) {
    struct Case {
        const char* name;
        Json data;
        const char* now;
        const char* next;
    };
    // 2026-03-02 is a Monday.
    const std::vector<Case> cases = {
        {"daily, exactly at the time", {{"repeat", "daily"}, {"at", "09:30"}}, "2026-03-02T09:30:00.000Z",
         "2026-03-03T09:30:00.000Z"},
        {"daily, just before", {{"repeat", "daily"}, {"at", "09:30"}}, "2026-03-02T09:29:59.999Z",
         "2026-03-02T09:30:00.000Z"},
        {"daily over the year's end", {{"repeat", "daily"}, {"at", "00:00"}}, "2026-12-31T23:59:00.000Z",
         "2027-01-01T00:00:00.000Z"},
        {"weekly on the Monday itself", {{"repeat", "weekly"}, {"weekday", "mon"}, {"at", "08:00"}},
         "2026-03-02T08:00:00.000Z", "2026-03-09T08:00:00.000Z"},
        {"weekly on the Monday before", {{"repeat", "weekly"}, {"weekday", "mon"}, {"at", "08:00"}},
         "2026-03-02T07:59:00.000Z", "2026-03-02T08:00:00.000Z"},
        {"weekly from Sunday", {{"repeat", "weekly"}, {"weekday", "mon"}, {"at", "08:00"}},
         "2026-03-01T12:00:00.000Z", "2026-03-02T08:00:00.000Z"},
        {"weekly from Tuesday", {{"repeat", "weekly"}, {"weekday", "mon"}, {"at", "08:00"}},
         "2026-03-03T08:00:00.000Z", "2026-03-09T08:00:00.000Z"},
        {"weekly Sunday from Monday", {{"repeat", "weekly"}, {"weekday", "sun"}, {"at", "23:00"}},
         "2026-03-02T00:00:00.000Z", "2026-03-08T23:00:00.000Z"},
        {"every 5 keeps the seconds", {{"repeat", "every_minutes"}, {"every_minutes", 5}}, "2026-03-02T10:00:17.250Z",
         "2026-03-02T10:05:17.250Z"},
        {"every week", {{"repeat", "every_minutes"}, {"every_minutes", 10080}}, "2026-03-02T10:00:00.000Z",
         "2026-03-09T10:00:00.000Z"},
    };
    for (const auto& c : cases) {
        auto t = check_timetable(c.data);
        ASSERT_TRUE(t.ok()) << c.name;
        // For every_minutes the interval is added to the moment itself, so 10:00:17.250 plus 5
        // minutes gives 10:05:17.250 with no rounding. Daily and weekly runs land on the full
        // minute.
        EXPECT_EQ(format_time_text(timetable_next(*t, at(c.now))), c.next) << c.name;
    }
}

TEST(SchedulerTimetableTest, TimeTextsReadAnyOffsetAndRefuseBareDates) {
    // The offset is subtracted to reach UTC: 11:30 at +02:00 is 09:30.
    EXPECT_EQ(format_time_text(at("2026-03-02T11:30:00+02:00")), "2026-03-02T09:30:00.000Z");
    // The digits after the point are a fraction of a second, so .5 means 500 milliseconds, not 5.
    EXPECT_EQ(format_time_text(at("2026-03-02T09:30:00.5Z")), "2026-03-02T09:30:00.500Z");
    // 30 February and hour 25 have the right shape but name no real moment, so matching the
    // pattern alone is not enough.
    for (const char* bad : {"2026-03-02", "", "tomorrow", "2026-03-02T25:00:00Z", "2026-02-30T09:30:00Z"})
        EXPECT_FALSE(parse_time_text(bad).has_value()) << bad;
    // The count starts at Monday, unlike tm_wday in the C library, where Sunday is 0. As 0 is a
    // valid day, a caller has to test has_value() and not the number.
    EXPECT_EQ(parse_weekday("mon"), 0);
    EXPECT_EQ(parse_weekday("sun"), 6);
    // Blanks are not trimmed here, while the "at" text of a timetable may have them around it.
    EXPECT_FALSE(parse_weekday(" mon").has_value());
}

}  // namespace
}  // namespace vuo
