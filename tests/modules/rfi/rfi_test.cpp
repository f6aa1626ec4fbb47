// Requests for information: what creation stores and refuses, the four actions with who may run them and
// whom they tell, the frozen and closed states, "My requests" and the events.
#include <string>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "tests/modules/targets/targets_fixture.h"

using namespace vuo;

namespace {

// The list is shared by all tests in the process, so start_rfi_kit empties it before each kit is
// set up.
std::vector<Event>& heard() {
    static std::vector<Event> events;
    return events;
}

// Passed to the kit as a hook, so the listener sits in the registry before any request exists. The
// prefix "rfi." catches the events of all four actions, and they are kept in the order they
// arrive.
void hear_requests(Registry& reg) {
    on_event(reg, "rfi.", [](const Context&, const Event& e) -> Result<void> {
        heard().push_back(e);
        return {};
    });
}

// The admin and the engine come from the targets kit. a usually asks, b usually answers, c is an
// outsider with the same role, and d is disabled.
struct RfiKit {
    TargetsKit t;
    Context a, b, c, d;

    // The context must belong to a signed-in person, because the optional is read without a check.
    std::string id(const Context& ctx) const { return *ctx.actor.user_id; }
    Result<Json> act(const Context& ctx, const std::string& rfi, const std::string& action, Json args = Json::object()) {
        return run_action(ctx, "rfis", rfi, action, std::move(args));
    }
    // On failure it records a test failure and returns an empty id instead of reading a missing
    // document, so the test goes on to fail at its next step.
    std::string ask(const Context& ctx, Json body = {{"title", "Where"}, {"question", "What is at the depot?"}}) {
        auto made = create_doc(ctx, "rfis", std::move(body));
        if (!made) ADD_FAILURE() << made.error().message;
        return made ? made->id : "";
    }
    // Reads as admin, so the check does not depend on what the acting person may see. The message
    // after EXPECT_TRUE is evaluated just when the check fails, so error() is not called on
    // success.
    Json stored(const std::string& rfi) {
        auto doc = get_doc(t.admin, "rfis", rfi);
        EXPECT_TRUE(doc) << doc.error().message;
        return doc ? doc->data : Json();
    }
    // The person's notifications as {title, body, level, link}, oldest first.
    std::vector<Json> notices(const Context& who) {
        // Queries the table directly, so the result does not depend on who may list notifications.
        // Ordering by rowid follows insertion and still works when two share a timestamp.
        auto rows = db_query_rows(*t.kit.engine->db,
                                  "SELECT data FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = ? "
                                  "ORDER BY rowid",
                                  {SqlValue(id(who))});
        std::vector<Json> out;
        if (!rows) return out;
        for (const SqlRow& row : *rows) {
            Json data = Json::parse(std::get<std::string>(row[0]));
            // Copies four fields, so a comparison is not disturbed by others such as the user.
            out.push_back({{"title", data["title"]}, {"body", data["body"]}, {"level", data["level"]}, {"link", data["link"]}});
        }
        return out;
    }
};

RfiKit start_rfi_kit() {
    heard().clear();
    RfiKit k{start_targets_kit(hear_requests), {}, {}, {}, {}};
    k.a = k.t.user;
    k.b = kit_user_context(k.t.kit, {"asker"});
    k.c = kit_user_context(k.t.kit, {"asker"});
    k.d = kit_user_context(k.t.kit, {"asker"});
    // The context for d is made first and the account disabled afterwards, so d is a real member
    // of the organization and the refusal to assign comes from the status.
    EXPECT_TRUE(update_doc(kit_system_context(k.t.kit), "users", k.id(k.d), Json{{"status", "disabled"}}));
    return k;
}

// Builds the same shape that notices() returns, so the two compare directly.
Json notice(const std::string& title, const std::string& body, const char* level, const std::string& rfi) {
    return {{"title", title}, {"body", body}, {"level", level}, {"link", "#/rfis/" + rfi}};
}

TEST(RfiTest, CreationStoresTheStateAndChecksQuestionAndLinks) {
    RfiKit k = start_rfi_kit();
    const std::string rfi = k.ask(k.a);
    Json data = k.stored(rfi);
    EXPECT_EQ(data["status"], "open");
    EXPECT_EQ(data["requester"], k.id(k.a));
    // Neither priority nor sensitivity was sent, so these are the defaults.
    EXPECT_EQ(data["priority"], "normal");
    EXPECT_EQ(data["sensitivity"], 0);

    const Document target = k.t.target({{"name", "Depot"}});
    // The source exists, but its sensitivity of 5 is out of reach for the person asking.
    const std::string secret_source =
        create_doc(k.t.admin, "sources", {{"name", "Secret"}, {"kind", "vector"}, {"sensitivity", 5}})->id;
    const Json link = {{"kind", "targets"}, {"id", target.id}};
    // All links point at the same target, so duplicates are allowed and count towards the limit of
    // 20.
    Json twenty = Json::array(), twenty_one = Json::array();
    for (int i = 0; i < 20; ++i) twenty.push_back(link);
    twenty_one = twenty;
    twenty_one.push_back(link);
    struct Case {
        Json body;
        std::string message;  // empty: accepted
    };
    // Limits are tried on both sides: 20000 and 20001 characters, 20 and 21 links. Link numbers in
    // messages start at 1, so a fault in the second entry reads "link 2". A note may be left out
    // but not be null. A hidden source and a missing one give the same message, so the reply does
    // not reveal that the hidden one exists.
    const Case cases[] = {
        {{{"status", "assigned"}}, "request for information: \"status\" is read-only"},
        {{{"question", std::string(20001, 'q')}}, "the question must be at most 20000 characters"},
        {{{"question", std::string(20000, 'q')}}, ""},
        {{{"links", twenty_one}}, "a request can have at most 20 links"},
        {{{"links", twenty}}, ""},
        {{{"links", "x"}}, "links must be a list"},
        {{{"links", Json::array({{{"kind", "aois"}, {"id", "x"}}})}},
         "link 1: the kind must be one of sources, reports, models, targets, workspaces"},
        {{{"links", Json::array({link, {{"kind", "targets"}, {"id", target.id}, {"note", nullptr}}})}},
         "link 2: the note must be text of at most 500 characters"},
        {{{"links", Json::array({{{"kind", "targets"}, {"id", target.id}, {"note", std::string(501, 'n')}}})}},
         "link 1: the note must be text of at most 500 characters"},
        {{{"links", Json::array({{{"kind", "sources"}, {"id", "nope"}}})}},
         "link 1: that sources item does not exist or you cannot open it"},
        {{{"links", Json::array({{{"kind", "sources"}, {"id", secret_source}}})}},
         "link 1: that sources item does not exist or you cannot open it"},
        {{{"links", Json::array({{{"kind", "reports"}, {"id", "r1"}}})}},
         "link 1: that reports item does not exist or you cannot open it"},
        {{{"links", Json::array({{{"kind", "targets"}, {"id", target.id}, {"note", "seen"}, {"extra", 1}}})}}, ""},
    };
    for (const Case& c : cases) {
        Json body = {{"title", "T"}, {"question", "Q"}};
        // The case's fields are laid over a valid body, so the field under test is the one thing
        // that can be refused.
        for (const auto& item : c.body.items()) body[item.key()] = item.value();
        auto made = create_doc(k.a, "rfis", body);
        if (c.message.empty()) {
            // The dump is cut to 200 characters because some bodies hold 20000.
            ASSERT_TRUE(made) << c.body.dump().substr(0, 200) << ": " << made.error().message;
            // The stored links equal the sent ones, including the unknown key "extra" in the last
            // case.
            if (body.contains("links")) EXPECT_EQ(made->data["links"], body["links"]);
        } else {
            ASSERT_FALSE(made) << c.body.dump().substr(0, 200);
            EXPECT_EQ(made.error().kind, ErrorKind::invalid);
            EXPECT_EQ(made.error().message, c.message);
        }
    }
}

TEST(RfiTest, AssignAnswerCloseAndReopenTellTheRightPeople) {
    RfiKit k = start_rfi_kit();
    const std::string rfi = k.ask(k.a);
    expect_refusal(k.act(k.a, rfi, "assign", {{"user", k.id(k.d)}}), ErrorKind::invalid,
                   "choose an active person from your own organization");
    // Someone from another organization gets the same message as a disabled member, so the reply
    // does not tell the two apart.
    Context stranger = kit_org_context(k.t.kit, "Elsewhere");
    expect_refusal(k.act(k.a, rfi, "assign", {{"user", *stranger.actor.user_id}}), ErrorKind::invalid,
                   "choose an active person from your own organization");
    // The assignee must be able to read what they are to answer: b's clearance does not reach a
    // sensitivity of 10.
    const std::string sensitive = k.ask(k.t.admin, {{"title", "Secret"}, {"question", "Q"}, {"sensitivity", 10}});
    expect_refusal(k.act(k.t.admin, sensitive, "assign", {{"user", k.id(k.b)}}), ErrorKind::invalid,
                   "that person's clearance is too low to read this request");

    auto assigned = k.act(k.a, rfi, "assign", {{"user", k.id(k.b)}});
    ASSERT_TRUE(assigned) << assigned.error().message;
    EXPECT_EQ(*assigned, Json({{"assignee", k.id(k.b)}, {"status", "assigned"}}));
    EXPECT_EQ(k.notices(k.b), std::vector<Json>{notice("Request assigned to you: Where", "Please answer it by the due date.", "info", rfi)});

    // Assigning a request to oneself sends no notification. The list is empty here because nothing
    // has told a anything yet, so this check must stay before the first answer.
    const std::string own = k.ask(k.a);
    ASSERT_TRUE(k.act(k.a, own, "assign", {{"user", k.id(k.a)}}));
    EXPECT_TRUE(k.notices(k.a).empty());

    expect_refusal(k.act(k.c, rfi, "answer", {{"answer", "x"}}), ErrorKind::forbidden,
                   "only the person this request is assigned to can answer it");
    // Even the admin is refused; answering depends on being the assignee and not on permissions.
    expect_refusal(k.act(k.t.admin, rfi, "answer", {{"answer", "x"}}), ErrorKind::forbidden,
                   "only the person this request is assigned to can answer it");
    // The length is taken after trimming, so three spaces count as an empty answer.
    expect_refusal(k.act(k.b, rfi, "answer", {{"answer", "   "}}), ErrorKind::invalid,
                   "the answer must be between 1 and 20000 characters");
    auto answered = k.act(k.b, rfi, "answer", {{"answer", "  It is a depot  "}});
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(*answered, Json({{"status", "answered"}}));
    Json data = k.stored(rfi);
    EXPECT_EQ(data["answer"], "It is a depot");
    EXPECT_EQ(data["answered_by"], k.id(k.b));
    EXPECT_TRUE(data["answered_at"].is_string());
    EXPECT_EQ(data["links"], Json::array());
    // The requester is told, and the body of the notification is the trimmed answer.
    EXPECT_EQ(k.notices(k.a), std::vector<Json>{notice("Your request was answered: Where", "It is a depot", "success", rfi)});
    expect_refusal(k.act(k.b, rfi, "answer", {{"answer", "again"}}), ErrorKind::conflict,
                   "this request is already answered or closed");

    // Frozen after the answer: question, target and area, even unchanged.
    auto frozen = update_doc(k.a, "rfis", rfi, {{"question", "What is at the depot?"}});
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().kind, ErrorKind::conflict);
    EXPECT_EQ(frozen.error().message, "the question, target and area cannot change once the request has been answered");
    // Other fields stay open to change after an answer, here the due date.
    EXPECT_TRUE(update_doc(k.a, "rfis", rfi, {{"title", "Where"}, {"due_at", "2030-01-01T00:00:00.000Z"}}));

    expect_refusal(k.act(k.c, rfi, "close"), ErrorKind::forbidden,
                   "only the person who asked, or someone who can delete requests, can close it");
    // The role holds the wildcard and one exclusion. The exclusion wins, so having "*" does not
    // let this person close someone else's request.
    ASSERT_TRUE(create_doc(k.t.admin, "roles", {{"name", "denied"}, {"perms", {"*", "!rfis:delete"}}}));
    Context denied = kit_user_context(k.t.kit, {"denied"});
    expect_refusal(k.act(denied, rfi, "close"), ErrorKind::forbidden,
                   "only the person who asked, or someone who can delete requests, can close it");
    auto closed = k.act(k.a, rfi, "close", {{"note", "thanks"}});
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, Json({{"status", "closed"}}));
    EXPECT_TRUE(k.stored(rfi)["closed_at"].is_string());
    expect_refusal(k.act(k.a, rfi, "close"), ErrorKind::conflict, "this request is already closed");
    // Once closed, even tags are locked, although an answered request still accepts such changes.
    // The same update succeeds after reopening.
    auto locked = update_doc(k.a, "rfis", rfi, {{"tags", {"x"}}});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "this request is closed; reopen it before changing it");
    expect_refusal(k.act(k.a, rfi, "assign", {{"user", k.id(k.c)}}), ErrorKind::conflict,
                   "only an open request can be assigned; this one is already answered or closed");

    expect_refusal(k.act(k.a, rfi, "reopen", {{"reason", "  "}}), ErrorKind::invalid, "say why you are reopening this request");
    // The request goes back to "assigned" because it still has its assignee. Reopening removes
    // closed_at but keeps answered_at, so the earlier answer remains on record.
    auto reopened = k.act(k.a, rfi, "reopen", {{"reason", " not enough "}});
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(*reopened, Json({{"status", "assigned"}}));
    data = k.stored(rfi);
    EXPECT_FALSE(data.contains("closed_at"));
    EXPECT_TRUE(data["answered_at"].is_string());
    // b was already notified of the assignment, so the newest entry is the one to compare. The
    // reason arrives trimmed.
    EXPECT_EQ(k.notices(k.b).back(), notice("Request reopened: Where", "not enough", "warning", rfi));
    EXPECT_TRUE(update_doc(k.a, "rfis", rfi, {{"tags", {"x"}}}));
    // This request was assigned but not answered or closed, so there is nothing to reopen.
    expect_refusal(k.act(k.a, own, "reopen", {{"reason", "why"}}), ErrorKind::conflict,
                   "only an answered or closed request can be reopened");

    // Re-assigning hands it over and tells the new person; a full list of links refuses new ones whole.
    const std::string second = k.ask(k.a);
    ASSERT_TRUE(k.act(k.a, second, "assign", {{"user", k.id(k.b)}}));
    ASSERT_TRUE(k.act(k.a, second, "assign", {{"user", k.id(k.c)}}));
    EXPECT_EQ(k.notices(k.c).size(), 1u);
    const Json link = {{"kind", "targets"}, {"id", k.t.target({{"name", "T"}}).id}};
    // Links sent with an answer are added to those already stored: 16 + 5 = 21 is refused, and
    // after one is dropped 16 + 4 = 20 is accepted. The status check in between shows that the
    // refused answer changed nothing.
    Json sixteen = Json::array(), five = Json::array();
    for (int i = 0; i < 16; ++i) sixteen.push_back(link);
    for (int i = 0; i < 5; ++i) five.push_back(link);
    ASSERT_TRUE(update_doc(k.a, "rfis", second, {{"links", sixteen}}));
    expect_refusal(k.act(k.c, second, "answer", {{"answer", "yes"}, {"links", five}}), ErrorKind::invalid,
                   "a request can have at most 20 links");
    EXPECT_EQ(k.stored(second)["status"], "assigned");
    five.erase(five.begin());
    ASSERT_TRUE(k.act(k.c, second, "answer", {{"answer", "yes"}, {"links", five}}));
    EXPECT_EQ(k.stored(second)["links"].size(), 20u);
}

// Two calls are meant to fail, the answer by c and the second close. Neither may leave an event,
// so five events remain from seven actions.
TEST(RfiTest, EachSuccessfulActionEmitsItsEventOnce) {
    RfiKit k = start_rfi_kit();
    const std::string rfi = k.ask(k.a);
    ASSERT_TRUE(k.act(k.a, rfi, "assign", {{"user", k.id(k.b)}}));
    EXPECT_FALSE(k.act(k.c, rfi, "answer", {{"answer", "no"}}));
    ASSERT_TRUE(k.act(k.b, rfi, "answer", {{"answer", "yes"}}));
    ASSERT_TRUE(k.act(k.a, rfi, "close"));
    EXPECT_FALSE(k.act(k.a, rfi, "close"));
    ASSERT_TRUE(k.act(k.a, rfi, "reopen", {{"reason", "  more  "}}));
    // The reopened request is closed again without a new answer, so closing does not require one.
    ASSERT_TRUE(k.act(k.a, rfi, "close", {{"note", "done"}}));
    std::vector<std::pair<std::string, Json>> got;
    for (const Event& e : heard()) got.emplace_back(e.name, e.data);
    // The data is compared whole: a close without a note carries an explicit null, and the reason
    // is trimmed. The order is the order of the actions.
    const std::vector<std::pair<std::string, Json>> want = {
        {"rfi.assigned", {{"assignee", k.id(k.b)}, {"rfi", rfi}}},
        {"rfi.answered", {{"rfi", rfi}}},
        {"rfi.closed", {{"note", nullptr}, {"rfi", rfi}}},
        {"rfi.reopened", {{"reason", "more"}, {"rfi", rfi}}},
        {"rfi.closed", {{"note", "done"}, {"rfi", rfi}}},
    };
    EXPECT_EQ(got, want);
}

TEST(RfiTest, MyRequestsComeMostUrgentFirstWithoutClosedOnes) {
    RfiKit k = start_rfi_kit();
    // A full day on either side of now keeps the overdue flag clear of the time the test takes to
    // run.
    const std::string yesterday = time_text(std::chrono::system_clock::now() - std::chrono::hours(24));
    const std::string tomorrow = time_text(std::chrono::system_clock::now() + std::chrono::hours(24));
    struct Made {
        const char* title;
        const char* priority;
        std::string due;
    };
    // Created out of order on purpose. Priority decides first, then the earlier due date, and a
    // request without one comes after those that have one. The closed entry is urgent and past
    // due, so it would stand at or near the top if it were not left out.
    const Made made[] = {
        {"high late", "high", tomorrow}, {"urgent none", "urgent", ""}, {"high soon", "high", yesterday},
        {"urgent due", "urgent", tomorrow}, {"closed", "urgent", yesterday}, {"high none", "high", ""},
    };
    for (const Made& m : made) {
        Json body = {{"title", m.title}, {"question", "Q"}, {"priority", m.priority}};
        if (!m.due.empty()) body["due_at"] = m.due;
        const std::string id = k.ask(k.a, body);
        ASSERT_TRUE(k.act(k.a, id, "assign", {{"user", k.id(k.b)}}));
        // Closed after being assigned, so it belongs to both people's lists and has to be dropped
        // from each: six are made, five are counted.
        if (std::string(m.title) == "closed") ASSERT_TRUE(k.act(k.a, id, "close"));
    }
    auto mine = execute_command(k.b, "rfis.mine", {{"role", "assigned"}});
    ASSERT_TRUE(mine) << mine.error().message;
    std::vector<std::pair<std::string, bool>> got;
    for (const Json& item : (*mine)["items"]) got.emplace_back(item["title"], item["overdue"]);
    const std::vector<std::pair<std::string, bool>> want = {
        {"urgent due", false}, {"urgent none", false}, {"high soon", true}, {"high late", false}, {"high none", false}};
    EXPECT_EQ(got, want);
    EXPECT_EQ((*mine)["count"], 5);

    auto asked = execute_command(k.a, "rfis.mine", {{"role", "requested"}});
    ASSERT_TRUE(asked);
    EXPECT_EQ((*asked)["count"], 5);
    // The system context has no signed-in person whose requests could be listed.
    expect_refusal(execute_command(kit_system_context(k.t.kit), "rfis.mine", {{"role", "assigned"}}),
                   ErrorKind::unauthorized, "sign in first");
}

TEST(RfiTest, ManyClosedRequestsDoNotHideAnOpenOne) {
    RfiKit k = start_rfi_kit();
    // Created before the bulk insert, and those rows are dated 2099, so by date this one is the
    // oldest.
    const std::string open = k.ask(k.c, {{"title", "Old open"}, {"question", "Q"}});
    // 2000 newer closed requests of the same person, written straight into the store.
    k.t.run_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                "INSERT INTO docs (id, kind, org, data, created_at, updated_at) SELECT 'closed-' || i, 'rfis', ?, "
                "json_object('title', 'c', 'question', 'q', 'status', 'closed', 'requester', ?, 'priority', 'urgent', "
                "'sensitivity', 0), '2099-01-01T00:00:00.000Z', '2099-01-01T00:00:00.000Z' FROM n",
                {SqlValue(k.t.kit.org), SqlValue(k.id(k.c))});
    auto mine = execute_command(k.c, "rfis.mine", {{"role", "requested"}});
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ((*mine)["count"], 1);
    ASSERT_EQ((*mine)["items"].size(), 1u);
    // The id shows that the one item left is the open request and not a closed one that slipped
    // through.
    EXPECT_EQ((*mine)["items"][0]["id"], open);
}

}  // namespace
