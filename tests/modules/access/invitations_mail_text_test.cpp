/*
 * Checks the two pieces of wording an invitation mail depends on: long_date turns a full timestamp
 * into day, month name and year and gives nothing for other text, and mailed_link joins a base
 * address, a page name and a token into a link.
 */
#include "modules/access/mail_text.h"

#include <gtest/gtest.h>

namespace vuo {
namespace {

TEST(InvitationMailTest, ExpiryDatesAreWrittenForPeople) {
    struct Case {
        const char* text;
        const char* want;  // null: not a time
    };
    const Case cases[] = {
        {"2025-01-31T09:30:00.000Z", "31 January 2025"},
        {"2024-12-09T23:59:59Z", "9 December 2024"},
        {"2025-03-01T00:30:00+02:00", "1 March 2025"},  // its own offset, not UTC's 28 February
        {"2026-07-04t12:00:00-11:00", "4 July 2026"},
        {"2025-01-31", nullptr},
        {"31 January 2025", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = long_date(c.text);
        if (c.want) {
            EXPECT_EQ(got.value_or("none"), c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text << " gave " << *got;
        }
    }
    // Slashes at the end of the base are dropped, however many, so one stands before the "#".
    EXPECT_EQ(mailed_link("http://h:1///", "reset", "vuo_x"), "http://h:1/#/reset?token=vuo_x");
    EXPECT_EQ(mailed_link("https://h", "accept", "t"), "https://h/#/accept?token=t");
}

}  // namespace
}  // namespace vuo
