// Two-step sign-in and single sign-on through the real program, with oathtool and sqlite3 looking on.
#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

#include "kernel/json.h"
#include "tests/modules/access/idp_standin.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/served_program.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::HttpCall;
using testing::HttpResult;
using testing::message_of;
using testing::query_param;

// Gets a time-based code from the oathtool command, so the program's codes are checked against a
// separate implementation. The offset moves the clock: 0 gives the code for now, 30 the code one
// 30-second step later. If the command cannot be started, the result is an empty string.
std::string oathtool(const std::string& secret, long offset_seconds) {
    // The -b option reads the secret as base32, and "@" marks the time as seconds since the epoch.
    std::string command = "oathtool --totp -b -N '@" + std::to_string(std::time(nullptr) + offset_seconds) + "' " + secret;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[64];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Sends JSON requests to the served program. It holds nothing but the port, so the threads further
// down can share one Client without a lock.
struct Client {
    std::uint16_t port;
    HttpResult command(const std::string& name, const Json& body, const std::string& token = "") {
        std::vector<std::string> headers;
        // With no token the authorization header is left out altogether, which makes the call
        // anonymous.
        if (!token.empty()) headers = testing::with_token(token);
        return testing::http_call(port, HttpCall{"POST", "/api/v1/commands/" + name, headers, body.dump()});
    }
    HttpResult login(const std::string& email, const std::string& password, const std::optional<std::string>& otp) {
        Json body{{"email", email}, {"password", password}};
        // The key is absent when there is no code, so a login without a code differs from one with
        // an empty code.
        if (otp) body["otp"] = *otp;
        return testing::http_call(port, HttpCall{"POST", "/api/v1/auth/login", {}, body.dump()});
    }
    HttpResult create(const std::string& resource, const Json& body, const std::string& token) {
        return testing::http_call(port, HttpCall{"POST", "/api/v1/" + resource, testing::with_token(token), body.dump()});
    }
};

// Parsing without exceptions gives a discarded value for a body that is not JSON.
Json body_of(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

// Follows one account from setup to lockout, then races a second one. The order of the logins
// matters: codes are spent as they are used and failures are counted, so moving or adding a login
// changes the answers after it.
TEST(HttpSsoServeTest, TwoStepSignInThroughTheProgram) {
    testing::ServedProgram s;
    ASSERT_TRUE(s.started());
    Client c{s.port};
    std::string admin = testing::sign_in(s.port, testing::kServedAdminEmail, testing::kServedAdminPassword);
    ASSERT_FALSE(admin.empty());
    const std::string password = "first-password-1";
    // The plus sign and the @ in the first address exercise the escaping in the otpauth address
    // below. The second account is kept for the race at the end, out of reach of the first one's
    // lockout.
    for (const char* email : {"a+b@example.com", "t@example.com"})
        ASSERT_EQ(c.create("users", Json{{"email", email}, {"name", "Bea"}, {"roles", {"editor"}}, {"password", password}}, admin)
                      .status,
                  201);
    std::string bea = testing::sign_in(s.port, "a+b@example.com", password);
    ASSERT_FALSE(bea.empty());

    auto setup = c.command("access.mfa_setup", Json::object(), bea);
    ASSERT_EQ(setup.status, 200) << setup.body;
    std::string secret = body_of(setup)["secret"];
    // 32 base32 characters of 5 bits each make a 160-bit secret.
    EXPECT_EQ(secret.size(), 32u);
    // The label is percent-encoded: "+" becomes %2B, "@" becomes %40 and a space becomes %20.
    EXPECT_EQ(body_of(setup)["otpauth_url"],
              "otpauth://totp/Vuo%20Zurur:a%2Bb%40example.com?secret=" + secret + "&issuer=Vuo%20Zurur");
    EXPECT_EQ(body_of(setup)["issuer"], "Vuo Zurur");
    // Kept in a variable because the same code is tried again at login, after enabling has spent
    // it.
    std::string first = oathtool(secret, 0);
    auto enable = c.command("access.mfa_enable", Json{{"code", first}}, bea);
    ASSERT_EQ(enable.status, 200) << enable.body;
    auto codes = body_of(enable)["recovery_codes"].get<std::vector<std::string>>();
    ASSERT_EQ(codes.size(), 8u);
    for (const auto& code : codes) EXPECT_TRUE(std::regex_match(code, std::regex("^[a-z0-9]{4}-[a-z0-9]{4}-[a-z0-9]{4}$")));
    // Reads the stored factor directly: confirmed, eight recovery hashes, a last used step, and
    // all eight hashes 64 characters long. The recovery codes themselves have 14 characters, so
    // they are not what is stored.
    std::string row = s.sqlite(
        "SELECT json_extract(data,'$.confirmed'), json_array_length(json_extract(data,'$.recovery_hashes')), "
        "json_extract(data,'$.last_step') IS NOT NULL, (SELECT count(*) FROM json_each(json_extract(data,'$.recovery_hashes')) "
        "WHERE length(value) = 64), id FROM docs WHERE kind = 'mfa_factors'");
    // sqlite3 separates columns with "|", so the four checks take exactly eight characters,
    // "1|8|1|8|". What follows, up to the line end, is the factor's id.
    ASSERT_EQ(row.substr(0, 8), "1|8|1|8|") << row;
    std::string factor = row.substr(8, row.find('\n') - 8);
    EXPECT_EQ(s.sqlite("SELECT json_extract(data,'$.mfa_enabled') FROM docs WHERE kind = 'users' AND "
                       "json_extract(data,'$.email') = 'a+b@example.com'"),
              "1\n");
    // Even an admin reading the factor through the API sees a mask in place of the secret.
    auto shown = testing::http_get(s.port, "/api/v1/mfa_factors/" + factor, testing::with_token(admin));
    EXPECT_EQ(body_of(shown)["secret"], "********") << shown.body;

    auto without = c.login("a+b@example.com", password, std::nullopt);
    EXPECT_EQ(without.status, 401);
    EXPECT_EQ(message_of(without), "two-step code required");
    // The code was right when two-step sign-in was enabled, and that use spent its time step, so
    // it does not work a second time.
    EXPECT_EQ(message_of(c.login("a+b@example.com", password, first)), "that code is not right");
    // Thirty seconds ahead is one whole step, so this code always belongs to a later step than the
    // first. It also means the program has to accept a code from slightly in the future.
    std::string next = oathtool(secret, 30);
    // The added spaces show that blanks around a code are ignored.
    auto in = c.login("a+b@example.com", password, "  " + next + " ");
    EXPECT_EQ(in.status, 200) << in.body;
    // A code that has just signed someone in is refused when repeated.
    EXPECT_EQ(message_of(c.login("a+b@example.com", password, next)), "that code is not right");
    std::string typed;
    // Retypes a recovery code as a person might, in capitals and without dashes: "ab1c-d2ef-gh34"
    // would become "AB1CD2EFGH34". The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    for (char ch : codes[0])
        if (ch != '-') typed.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    EXPECT_EQ(c.login("a+b@example.com", password, typed).status, 200);
    // The retyped form spends the same stored code, so it works once.
    EXPECT_EQ(message_of(c.login("a+b@example.com", password, typed)), "that code is not right");
    EXPECT_EQ(c.login("a+b@example.com", password, codes[2]).status, 200);  // a success starts the count afresh
    // A login with the right password but no code counts as a failure too. Five of them reach the
    // limit.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(message_of(c.login("a+b@example.com", password, std::nullopt)), "two-step code required");
    // codes[1] has not been used, so it would be accepted if the limit did not come first.
    EXPECT_EQ(message_of(c.login("a+b@example.com", password, codes[1])), "too many failed attempts; try again in a few minutes");

    // Eight sign-ins at once with one recovery code: one gets in.
    std::string tea = testing::sign_in(s.port, "t@example.com", password);
    ASSERT_EQ(c.command("access.mfa_setup", Json::object(), tea).status, 200);
    // The first account's factor is already confirmed, so "confirmed = 0" finds only the one just
    // set up.
    std::string tea_secret = s.sqlite("SELECT json_extract(data,'$.secret') FROM docs WHERE kind = 'mfa_factors' AND "
                                      "json_extract(data,'$.confirmed') = 0");
    // Drops the line end that sqlite3 prints after the value; it would otherwise break the
    // oathtool command and the query below.
    tea_secret.pop_back();
    auto tea_on = c.command("access.mfa_enable", Json{{"code", oathtool(tea_secret, 0)}}, tea);
    ASSERT_EQ(tea_on.status, 200) << tea_on.body;
    std::string shared = body_of(tea_on)["recovery_codes"][0];
    // Atomic because eight threads may add to it at once.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (c.login("t@example.com", password, shared).status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    // Finding the recovery hash and removing it must act as one step; otherwise two logins could
    // both find it before either took it away.
    EXPECT_EQ(ok.load(), 1);
    // One of the eight hashes is gone, leaving seven. Both factors are confirmed by now, so the
    // row is picked by its secret.
    EXPECT_EQ(s.sqlite("SELECT json_array_length(json_extract(data,'$.recovery_hashes')) FROM docs WHERE kind = "
                       "'mfa_factors' AND json_extract(data,'$.secret') = '" + tea_secret + "'"),
              "7\n");
}

// Walks the sign-in as a browser would: start, provider, callback. It then repeats the trip with a
// spent state, without the cookie, with pages outside the app, and finally with two-step sign-in
// on.
TEST(HttpSsoServeTest, SingleSignOnThroughTheProgramBindsTheBrowser) {
    // Declared before the program so that it is destroyed after it, and the provider is there for
    // as long as the program runs.
    testing::IdpStandin idp;
    testing::ServedProgram s;
    ASSERT_TRUE(s.started());
    Client c{s.port};
    std::string admin = testing::sign_in(s.port, testing::kServedAdminEmail, testing::kServedAdminPassword);
    ASSERT_FALSE(admin.empty());
    auto made = c.create("identity_providers",
                         Json{{"name", "Corp"}, {"issuer", idp.issuer()}, {"client_id", "vuo-test"}, {"client_secret", "s3"}}, admin);
    ASSERT_EQ(made.status, 201) << made.body;
    std::string provider = body_of(made)["id"];
    // Plain http to another host is refused when the provider is saved, before anyone tries to
    // sign in with it.
    auto refused = c.create("identity_providers",
                            Json{{"name", "Plain"}, {"issuer", "http://idp.example.com"}, {"client_id", "x"}}, admin);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message_of(refused), "sign-in provider addresses must use https; plain http only works on this computer");
    const std::string password = "first-password-1";
    ASSERT_EQ(c.create("users", Json{{"email", "user@example.com"}, {"name", "Una"}, {"roles", {"editor"}}, {"password", password}},
                       admin)
                  .status,
              201);

    // Asked without a token, since people need the list before they sign in. The exact comparison
    // also proves that neither the issuer nor the client secret is in it.
    auto list = c.command("access.sso_providers", Json::object());
    EXPECT_EQ(body_of(list), (Json::array({Json{{"id", provider}, {"name", "Corp"}, {"button_label", "Sign in with Corp"}}})));

    // What one browser holds on its way back from the provider: the cookie's value, the state and
    // the provider's code.
    struct Browser {
        std::string cookie, state, code;
    };
    // Plays the first half of the sign-in. It asks for the provider's address, checks cookie and
    // address, visits the provider and takes the code from the redirect it answers with.
    auto start = [&](const std::string& redirect) {
        auto r = c.command("access.sso_start", Json{{"provider", provider}, {"redirect", redirect}});
        EXPECT_EQ(r.status, 200) << r.body;
        Json answer = body_of(r);
        // The address is the only field, so the cookie's value is not repeated in the body.
        EXPECT_EQ(answer.size(), 1u) << r.body;
        std::string cookie = r.header("set-cookie").value_or("");
        std::smatch m;
        // The cookie goes only to the callback path and lasts ten minutes. SameSite=Lax still lets
        // it travel when the provider redirects the browser back, which Strict would prevent.
        EXPECT_TRUE(std::regex_match(cookie, m, std::regex("^vuo_sso=(vuo_[0-9a-f]{64}); Path=/sso/callback; Max-Age=600; HttpOnly; "
                                                           "SameSite=Lax$")))
            << cookie;
        std::string url = answer["url"];
        // The challenge is a SHA-256 digest: 32 bytes in base64url without padding come to 43
        // characters. State and nonce are matched by shape because they differ on each start.
        std::string expected_query = "^response_type=code&client_id=vuo-test&scope=openid\\+email\\+profile&state=vuo_[0-9a-f]{64}"
                                     "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A" + std::to_string(s.port) +
                                     "%2Fsso%2Fcallback&nonce=vuo_[0-9a-f]{64}&code_challenge=[A-Za-z0-9_-]{43}"
                                     "&code_challenge_method=S256$";
        EXPECT_TRUE(std::regex_match(url.substr(url.find('?') + 1), std::regex(expected_query))) << url;
        // Cutting off the issuer leaves the path and query, which http_get takes together with a
        // port.
        auto at_provider = testing::http_get(idp.port(), url.substr(idp.issuer().size()));
        std::string back = at_provider.header("location").value_or("");
        // A failed EXPECT does not stop the lambda, so the match may be empty here and its group
        // is read only if there is one.
        return Browser{m.size() > 1 ? m[1].str() : "", query_param(url, "state"), query_param(back, "code")};
    };
    // Plays the return from the provider. Leaving the cookie out stands for another browser that
    // got hold of the same code and state.
    auto callback = [&](const Browser& b, bool with_cookie) {
        std::vector<std::string> headers;
        if (with_cookie) headers.push_back("cookie: vuo_sso=" + b.cookie);
        return testing::http_get(s.port, "/sso/callback?code=" + b.code + "&state=" + b.state, headers);
    };

    Browser b = start("/maps");
    auto back = callback(b, true);
    EXPECT_EQ(back.status, 303);
    // The token comes after "#", a part of the address that browsers do not send to servers.
    EXPECT_TRUE(std::regex_match(back.header("location").value_or(""), std::regex("^/#/sso\\?token=vuo_[0-9a-f]{64}&redirect=%2Fmaps$")))
        << back.header("location").value_or("");
    // Max-Age=0 deletes the cookie. The path has to be the one it was set with, or the browser
    // would keep the old one.
    EXPECT_EQ(back.header("set-cookie").value_or(""), "vuo_sso=; Path=/sso/callback; Max-Age=0; HttpOnly; SameSite=Lax");
    // Taken before any other callback, so exactly one request to the provider's token address is
    // expected.
    auto bodies = idp.token_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : testing::query_pairs("?" + bodies[0])) names.push_back(name);
    // The code_verifier is the counterpart of the code_challenge sent at the start; the provider
    // can hash one to check it against the other.
    EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "client_secret", "code_verifier"}));
    // The cookie is sent again here, so what fails is the state, which the first callback has used
    // up.
    EXPECT_EQ(callback(b, true).header("location").value_or(""),
              "/#/signin?error=this+sign-in+has+expired%3B+please+start+again");
    EXPECT_EQ(callback(start("/maps"), false).header("location").value_or(""),
              "/#/signin?error=this+sign-in+was+started+in+another+browser%3B+please+start+again");
    // Each page starts like a path or an address but can lead elsewhere or is malformed: browsers
    // read "/\\" as "//" and drop tabs, which turns "/\t/evil.example" into "//evil.example". The
    // last two are a control character and a page of 501 characters.
    const std::vector<std::string> outside{"//evil", "/\\evil", "http://x", "/\t/evil.example", "/a\x7f", "/" + std::string(500, 'a')};
    for (const auto& page : outside) {
        auto r = c.command("access.sso_start", Json{{"provider", provider}, {"redirect", page}});
        EXPECT_EQ(r.status, 400) << page;
        EXPECT_EQ(message_of(r), "the page to return to must be inside the app") << page;
    }

    // With two-step sign-in on, the callback sends the browser to the code form and makes no session.
    std::string una = testing::sign_in(s.port, "user@example.com", password);
    ASSERT_EQ(c.command("access.mfa_setup", Json::object(), una).status, 200);
    // Only one account has a factor in this test, so the query needs no filter.
    std::string secret = s.sqlite("SELECT json_extract(data,'$.secret') FROM docs WHERE kind = 'mfa_factors'");
    secret.pop_back();
    auto on = c.command("access.mfa_enable", Json{{"code", oathtool(secret, 0)}}, una);
    ASSERT_EQ(on.status, 200) << on.body;
    // Counted after the password sign-in above, which makes a token itself, so the comparison
    // below covers the callback alone.
    std::string sessions = s.sqlite("SELECT count(*) FROM docs WHERE kind = 'api_tokens'");
    auto second = callback(start("/maps"), true);
    std::smatch m;
    std::string location = second.header("location").value_or("");
    // The callback answers with a step instead of a token. This also shows that the provider's
    // sign-in reached the same account that turned two-step sign-in on.
    ASSERT_TRUE(std::regex_match(location, m, std::regex("^/#/sso\\?step=(vuo_[0-9a-f]{64})&redirect=%2Fmaps$"))) << location;
    EXPECT_EQ(s.sqlite("SELECT count(*) FROM docs WHERE kind = 'api_tokens'"), sessions);
    std::string step = m[1];
    auto no_code = c.command("access.sso_verify", Json{{"step", step}});
    EXPECT_EQ(no_code.status, 401);
    EXPECT_EQ(message_of(no_code), "two-step code required");
    // Neither the missing code nor this wrong one uses up the step, as the recovery code below
    // still works with it.
    EXPECT_EQ(message_of(c.command("access.sso_verify", Json{{"step", step}, {"otp", "000000"}})), "that code is not right");
    auto verified = c.command("access.sso_verify", Json{{"step", step}, {"otp", body_of(on)["recovery_codes"][0]}});
    ASSERT_EQ(verified.status, 200) << verified.body;
    // The page asked for at the start is kept with the step, so the caller does not send it again.
    EXPECT_EQ(body_of(verified)["redirect"], "/maps");
    EXPECT_TRUE(body_of(verified)["token"].is_string());
    // Uses a fresh recovery code, so the refusal can only come from the step, which the success
    // above has spent.
    auto again = c.command("access.sso_verify", Json{{"step", step}, {"otp", body_of(on)["recovery_codes"][1]}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(message_of(again), "this sign-in has expired; please start again");
}

}  // namespace
}  // namespace vuo
