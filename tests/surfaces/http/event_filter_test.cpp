/*
 * Checks which events an actor gets to see and how a visible one is written to the stream. The
 * table runs event_visible_to over actors that differ in organisation, patterns and rank, changing
 * one condition at a time. The second test fixes the exact text that event_message produces.
 */
#include <gtest/gtest.h>

#include "surfaces/http/event_filter.h"

namespace vuo {
namespace {

// The name is derived from the user id, but notifications are matched against the id.
Actor member(std::optional<std::string> org, std::vector<std::string> patterns, std::string user = "u-a") {
    Actor a;
    a.name = user + "@example.com";
    a.user_id = user;
    a.org_id = std::move(org);
    a.permissions = std::move(patterns);
    return a;
}

Event event(std::string name, std::optional<std::string> org, Json data = Json::object()) {
    // The time is fixed so that the written message can be compared as a whole.
    return Event{std::move(name), std::move(org), "2024-05-01T10:20:30.123Z", std::move(data)};
}

TEST(HttpEventFilterTest, PassesWhatTheActorMaySee) {
    Actor reader = member("X", {"*"});
    Actor admin = member(std::nullopt, {"*"}, "u-admin");
    admin.superadmin = true;
    // The same denial stands after the star in one actor and before it in the next, to show that
    // order does not matter and a denial always wins.
    Actor no_jobs_after = member("X", {"*", "!jobs:read"});
    Actor no_jobs_before = member("X", {"!jobs:read", "*"});
    Actor roles_only = member("X", {"roles"});
    Actor orgless = member(std::nullopt, {"*"});
    struct Case {
        const char* name;
        Event ev;
        const Actor* actor;
        const char* prefix;
        bool visible;
    };
    // The part of the name before the dot is the kind, and seeing it takes the read permission of
    // that kind: "roles.created" needs roles:read, which the pattern "roles" grants. Names
    // starting with "job." are checked as jobs:read. A notification goes by its user instead, so
    // the actor holding only "roles" gets one addressed to "u-a", while a reader with "*" is
    // refused one for "u-b". The organisation must match in both cases.
    const Case cases[] = {
        {"own organisation", event("roles.created", "X"), &reader, "", true},
        {"another organisation", event("roles.created", "Y"), &reader, "", false},
        {"no organisation, member", event("roles.created", std::nullopt), &reader, "", false},
        {"no organisation, no organisation", event("roles.created", std::nullopt), &orgless, "", true},
        {"superadmin sees other organisations", event("roles.created", "X"), &admin, "", true},
        {"job event needs jobs:read", event("job.succeeded", "X"), &roles_only, "", false},
        {"kind event needs its read", event("jobs.created", "X"), &roles_only, "", false},
        {"area pattern grants read", event("roles.updated", "X"), &roles_only, "", true},
        {"job read through star", event("job.succeeded", "X"), &reader, "", true},
        {"denial after star", event("job.succeeded", "X"), &no_jobs_after, "", false},
        {"denial before star", event("job.failed", "X"), &no_jobs_before, "", false},
        {"denial after star leaves others", event("roles.created", "X"), &no_jobs_after, "", true},
        {"denial before star leaves others", event("roles.created", "X"), &no_jobs_before, "", true},
        {"denial covers jobs kind", event("jobs.created", "X"), &no_jobs_before, "", false},
        {"prefix admits", event("job.succeeded", "X"), &reader, "job.", true},
        {"prefix refuses", event("roles.created", "X"), &reader, "job.", false},
        {"prefix is byte exact", event("Job.succeeded", "X"), &reader, "job.", false},
        {"name without a dot is its kind", event("roles", "X"), &roles_only, "", true},
        {"notification for its user", event("notification.created", "X", {{"user", "u-a"}}), &roles_only, "", true},
        {"notification for someone else", event("notification.created", "X", {{"user", "u-b"}}), &reader, "", false},
        {"notification without user", event("notification.created", "X", {{"user", 5}}), &reader, "", false},
        {"notification still needs the organisation", event("notification.created", "Y", {{"user", "u-a"}}), &reader,
         "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(event_visible_to(c.ev, *c.actor, c.prefix), c.visible) << c.name;

    // The system actor is bound neither by organisation nor by the user of a notification, so even
    // one that names no user passes.
    Actor system = system_actor();
    EXPECT_TRUE(event_visible_to(event("anything.done", std::nullopt), system, ""));
    EXPECT_TRUE(event_visible_to(event("notification.created", std::nullopt, Json::object()), system, ""));
    // Being in the right organisation is not enough; without any pattern nothing is granted.
    Actor nobody = member("X", {});
    EXPECT_FALSE(event_visible_to(event("roles.created", "X"), nobody, ""));
}

TEST(HttpEventFilterTest, WritesOneMessagePerEvent) {
    auto msg = event_message(event("roles.created", "X", {{"id", "r1"}}));
    ASSERT_TRUE(msg);
    // The keys come out in alphabetical order, and the organisation is not sent. The empty line at
    // the end is what closes a message in an event stream.
    EXPECT_EQ(*msg,
              "event: vuo\ndata: {\"at\":\"2024-05-01T10:20:30.123Z\",\"data\":{\"id\":\"r1\"},\"name\":\"roles.created\"}\n\n");
    // Data that cannot be written as JSON is skipped, not sent broken.
    EXPECT_FALSE(event_message(event("x.y", "X", {{"bad", "\xFF"}})));
}

}  // namespace
}  // namespace vuo
