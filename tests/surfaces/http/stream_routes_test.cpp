/*
 * Checks the tickets that open the event stream and the rules that end a stream already open,
 * against a server running inside the test process. A sign-in token is traded for a ticket by
 * POST, and the ticket goes into the stream's query string. Raw connections hold the streams open
 * while ordinary requests or direct database writes change something. The tests then look at which
 * events arrive, whether the connection closes, and what the kv table keeps.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/token_auth.h"
#include "kernel/db/database.h"
#include "kernel/db/field_set.h"
#include "surfaces/http/stream_routes.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;
using testing::message_of;
using testing::RawConnection;
using testing::with_token;

// A sign-in token with the ids behind it, which the tests need to change that person or that token
// in the database.
struct Signed {
    std::string token;
    std::string user_id;
    std::string token_id;
};

// Signs in over HTTP, then asks the engine in this process whose token it is. If the token is not
// accepted, both ids stay empty.
Signed sign_in_as(testing::TestServer& s, const std::string& email, const std::string& password) {
    Signed out;
    out.token = testing::sign_in(s.port, email, password);
    auto actor = authenticate_token(*s.kit.engine, out.token);
    if (actor) {
        out.user_id = actor->user_id.value_or("");
        out.token_id = actor->token_id.value_or("");
    }
    return out;
}

Signed sign_in_admin(testing::TestServer& s) { return sign_in_as(s, kKitAdminEmail, kKitAdminPassword); }

// Makes a new editor and signs in with the name in its actor, which serves as the email address
// here.
Signed sign_in_new_member(testing::TestServer& s) {
    Context member = create_test_user(s.kit.engine, s.kit.org, {"editor"});
    return sign_in_as(s, member.actor.name, kKitUserPassword);
}

// Trades a token for a stream ticket. Any refusal or unreadable answer gives an empty string, so
// callers can check for that before opening a stream.
std::string ticket_for(testing::TestServer& s, const std::string& token) {
    auto r = testing::http_call(s.port, HttpCall{"POST", "/api/v1/stream-ticket", with_token(token), std::nullopt});
    auto j = Json::parse(r.body, nullptr, false);
    if (r.status != 200 || j.is_discarded()) return "";
    return j.value("ticket", "");
}

// Opens a stream and returns only the head of the answer, leaving the connection open for events.
// Each header in extra must end with its own "\r\n", because the last one sent here closes the
// request head.
std::string open_stream(RawConnection& c, const std::string& query, const std::string& extra = "") {
    c.send_all("GET /api/v1/stream" + query + " HTTP/1.1\r\nhost: x\r\n" + extra + "\r\n");
    return c.read_until("\r\n\r\n", 3s);
}

// Rows of the kv table whose key or value holds the text.
int kv_rows_holding(const testing::TestServer& s, const std::string& text) {
    // Uses a read-only connection of its own, so it sees what has been committed to the file,
    // apart from the server's code.
    sqlite3* db = nullptr;
    sqlite3_open_v2((s.kit.folder / "vuo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // instr finds the text anywhere inside a key or value, so a ticket tucked into a longer key or
    // a JSON value would be counted too.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM kv WHERE instr(key, ?1) > 0 OR instr(value, ?1) > 0", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    // A failed query gives -1, which cannot pass for "no rows" in the checks below.
    int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

TEST(HttpStreamRoutesTest, TicketsAreForSignedInPeopleAndKeptOnlyAsDigests) {
    auto s = testing::start_test_server();
    auto anonymous = testing::http_call(s->port, HttpCall{"POST", "/api/v1/stream-ticket", {}, std::nullopt});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(message_of(anonymous), "sign in first");

    Signed admin = sign_in_admin(*s);
    ASSERT_FALSE(admin.token.empty());
    auto r = testing::http_call(s->port, HttpCall{"POST", "/api/v1/stream-ticket", with_token(admin.token), std::nullopt});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-store");
    Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["expires_in"], 600);
    std::string ticket = answer["ticket"];
    EXPECT_TRUE(std::regex_match(ticket, std::regex("^vuo_[0-9a-f]{64}$"))) << ticket;

    // The row's key is built from the ticket's SHA-256 digest, so the server can find the row from
    // a ticket it is shown while the table does not hold the ticket.
    auto kept = kv_get(*s->kit.engine->db, "stream:" + sha256_hex(ticket));
    // Two layers: the read itself worked, and the key was there.
    ASSERT_TRUE(kept && *kept);
    // The value names the token and the person by id, so it does not hold the sign-in token
    // either.
    EXPECT_EQ(**kept, Json({{"token", admin.token_id}, {"user", admin.user_id}}).dump());
    EXPECT_EQ(kv_rows_holding(*s, ticket), 0);
    // Finding the digest exactly once also proves that the search works, which gives the zero
    // above its meaning.
    EXPECT_EQ(kv_rows_holding(*s, sha256_hex(ticket)), 1);
}

TEST(HttpStreamRoutesTest, ATicketOpensStreamsOfWhatItsPersonMaySee) {
    auto s = testing::start_test_server();
    Signed admin = sign_in_admin(*s);
    std::string ticket = ticket_for(*s, admin.token);
    ASSERT_FALSE(ticket.empty());

    RawConnection all(s->port), jobs_only(s->port);
    // Asks for gzip on purpose: the stream must ignore it and go out uncoded, as the missing
    // content-encoding shows.
    std::string head = open_stream(all, "?ticket=" + ticket, "accept-encoding: gzip\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("cache-control: no-store\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-encoding"), std::string::npos) << head;
    // The same ticket opens a second stream.
    EXPECT_EQ(open_stream(jobs_only, "?ticket=" + ticket + "&prefix=job.").rfind("HTTP/1.1 200 ", 0), 0u);

    // Both streams are open by now, so the one event this causes is offered to each of them.
    auto made = testing::http_call(s->port, HttpCall{"POST", "/api/v1/roles", with_token(admin.token),
                                                     std::string(R"({"name":"probe","perms":["sources:read"]})")});
    ASSERT_EQ(made.status, 201) << made.body;
    std::string id = Json::parse(made.body)["id"];
    // A blank line ends an event in the event-stream format, so this reads one whole event.
    std::string got = all.read_until("\n\n", 3s);
    // The time is left open, since it differs on each run; the second check covers everything
    // after it.
    EXPECT_NE(got.find("event: vuo\ndata: {\"at\":\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"data\":{\"id\":\"" + id + "\"},\"name\":\"roles.created\"}\n\n"), std::string::npos) << got;
    // Absence can only be shown by waiting, so this listens for half a second. The "job." prefix
    // must keep "roles.created" out.
    EXPECT_EQ(jobs_only.read_until("roles.created", 500ms).find("roles.created"), std::string::npos);

    // No ticket, an empty one, an unknown one and a real sign-in token all get the same answer.
    // The last shows that a token cannot stand in for a ticket.
    for (const std::string& query : {std::string(""), std::string("?ticket="), std::string("?ticket=vuo_nope"),
                                     std::string("?ticket=") + admin.token}) {
        auto refused = testing::http_get(s->port, "/api/v1/stream" + query);
        EXPECT_EQ(refused.status, 401) << query;
        EXPECT_EQ(message_of(refused), kStreamExpired) << query;
    }
}

// How an open stream's person or token changes, and whether the stream must end for it.
struct RightsCase {
    const char* name;
    std::function<void(testing::TestServer&, const Signed& admin, const Signed& member)> change;
    // True when the server must close the member's stream after the change.
    bool ends;
};

// Disables the member through the API, as an admin would, so the server takes part in the change
// instead of finding it in the database later.
void disable_over_http(testing::TestServer& s, const Signed& admin, const Signed& member) {
    auto r = testing::http_call(s.port, HttpCall{"PATCH", "/api/v1/users/" + member.user_id, with_token(admin.token),
                                                 std::string(R"({"status":"disabled"})")});
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST(HttpStreamRoutesTest, StreamsEndWithTheirRights) {
    const std::vector<RightsCase> cases = {
        {"person disabled", disable_over_http, true},
        {"token gone",
         [](testing::TestServer& s, const Signed&, const Signed& member) {
             // Removes the token's row directly, without a request to the server.
             ASSERT_TRUE(delete_doc_row(*s.kit.engine, member.token_id));
         },
         true},
        {"token expired",
         [](testing::TestServer& s, const Signed&, const Signed& member) {
             ASSERT_TRUE(set_doc_fields(*s.kit.engine->db, "api_tokens", member.token_id,
                                        {{"expires_at", Json("2000-01-01T00:00:00.000Z")}}));
         },
         true},
        {"role changed",
         [](testing::TestServer& s, const Signed& admin, const Signed& member) {
             // An editor who becomes a viewer keeps the stream: a change of role alone does not
             // end it.
             auto r = testing::http_call(s.port, HttpCall{"PATCH", "/api/v1/users/" + member.user_id,
                                                          with_token(admin.token), std::string(R"({"roles":["viewer"]})")});
             EXPECT_EQ(r.status, 200) << r.body;
         },
         false},
    };
    auto o = testing::quick_options();
    // Short enough for several checks within the two seconds each case waits: 2000 / 400 = 5.
    o.stream_check = 400ms;
    auto s = testing::start_test_server(std::move(o));
    Signed admin = sign_in_admin(*s);
    for (const auto& c : cases) {
        // A new member for each case, because the case before may have left the last one disabled
        // or without a token.
        Signed member = sign_in_new_member(*s);
        std::string ticket = ticket_for(*s, member.token);
        ASSERT_FALSE(ticket.empty()) << c.name;
        RawConnection member_stream(s->port), admin_stream(s->port);
        ASSERT_EQ(open_stream(member_stream, "?ticket=" + ticket).rfind("HTTP/1.1 200 ", 0), 0u) << c.name;
        ASSERT_EQ(open_stream(admin_stream, "?ticket=" + ticket_for(*s, admin.token)).rfind("HTTP/1.1 200 ", 0), 0u);
        c.change(*s, admin, member);
        // For the role change this waits the full two seconds, long enough for the regular check
        // to run and leave the stream alone.
        EXPECT_EQ(member_stream.closed_within(2s), c.ends) << c.name;
        // A short wait is enough, because the line above has already given the server time to act.
        EXPECT_FALSE(admin_stream.closed_within(10ms)) << c.name;  // other people's streams stay
        if (c.ends) {
            // The ticket must fail along with the stream, or the person could simply connect
            // again.
            auto again = testing::http_get(s->port, "/api/v1/stream?ticket=" + ticket);
            EXPECT_EQ(again.status, 401) << c.name;
        }
    }
}

TEST(HttpStreamRoutesTest, AnAccountChangeChecksTheStreamsAtOnce) {
    auto o = testing::quick_options();
    o.stream_check = std::chrono::hours(1);  // only the change itself can end the stream here
    auto s = testing::start_test_server(std::move(o));
    Signed admin = sign_in_admin(*s);
    Signed member = sign_in_new_member(*s);
    RawConnection stream(s->port);
    ASSERT_EQ(open_stream(stream, "?ticket=" + ticket_for(*s, member.token)).rfind("HTTP/1.1 200 ", 0), 0u);
    disable_over_http(*s, admin, member);
    // Two seconds are far less than the hour between regular checks, so a close in that time comes
    // from the account change.
    EXPECT_TRUE(stream.closed_within(2s));
}

}  // namespace
}  // namespace vuo
