#include "modules/access/sso.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/user_account.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/net/outside_url.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "tests/modules/access/invitations_outbox.h"
#include "modules/access/mfa.h"
#include "modules/access/totp.h"
#include "tests/modules/access/idp_standin.h"
#include "tests/surfaces/http/http_client.h"

namespace vuo {
namespace {

using testing::IdpStandin;
using testing::IdpSwitches;
using testing::query_param;

using testing::ClockBack;

// Moves the clock to the start of a 30-second step, so codes read now stay the current step's for a while.
void align_to_step_start() { advance_clock(std::chrono::seconds(30 - unix_now() % 30)); }

// Gives a fixed text for a success, which matches no expected error, so an unexpected sign-in
// fails the comparison with something readable.
std::string message(const Result<Json>& r) { return r ? std::string("(no error)") : r.error().message; }

// What has to be kept between start and finish: the state is read out of the URL, while the
// binding comes beside it in the answer and ties the sign-in to the browser that began it.
struct Started {
    std::string url, state, binding;
};

struct SsoKit {
    IdpStandin idp;
    TestKit kit = start_test_kit();
    std::string provider;

    explicit SsoKit(const Json& extra = Json::object()) {
        Json body{{"name", "Corp"}, {"issuer", idp.issuer()}, {"client_id", "vuo-test"}, {"client_secret", "s3"}};
        // Fields in extra replace the defaults or add to them, as the test with auto_create does.
        body.update(extra);
        // Throws because googletest's ASSERT macros cannot be used in a constructor. Without a
        // provider no later step could work.
        auto made = create_doc(kit_admin_context(kit), "identity_providers", body);
        if (!made) throw std::runtime_error(made.error().message);
        provider = made->id;
    }
    // An actor with nothing set, since nobody is signed in yet when these commands run.
    Context anonymous() const { return Context{Actor{}, kit.engine}; }
    Document person(const std::string& email, const std::vector<std::string>& roles = {"editor"},
                    const std::optional<std::string>& org = std::nullopt) {
        auto made = create_user_account(kit.engine, org.value_or(kit.org), email, "Una", roles, "ten-chars-ok-1");
        if (!made) throw std::runtime_error(made.error().message);
        return *made;
    }
    // Hands back the Result, for tests that expect a refusal. The redirect is Json so that a null
    // can be passed as well.
    Result<Json> start(const Json& redirect = "/maps") {
        return execute_command(anonymous(), "access.sso_start", Json{{"provider", provider}, {"redirect", redirect}});
    }
    // For tests that need a sign-in under way: a refused start is thrown with its message, and a
    // caller that expects one has to catch it.
    Started begin(const Json& redirect = "/maps") {
        auto r = start(redirect);
        if (!r) throw std::runtime_error(r.error().message);
        std::string url = (*r)["url"];
        return Started{url, query_param(url, "state"), (*r)["binding"]};
    }
    // The browser at the provider: the code it is sent back with.
    std::string code_for(const Started& s) {
        // The URL begins with the issuer, so cutting off that many characters leaves the path and
        // query to ask the local port for.
        auto answer = testing::http_get(idp.port(), s.url.substr(idp.issuer().size()));
        return query_param(answer.header("location").value_or(""), "code");
    }
    // Fetches the code only now, so a clock moved after begin also affects the visit to the
    // provider. The override lets a test finish with a binding other than the one it was given.
    Result<Json> finish(const Started& s, const std::optional<std::string>& binding_override = std::nullopt) {
        std::string code = code_for(s);
        return execute_command(anonymous(), "access.sso_finish",
                               Json{{"code", code}, {"state", s.state}, {"binding", binding_override.value_or(s.binding)}});
    }
    Result<Json> sign_in(const Json& redirect = "/maps") { return finish(begin(redirect)); }
};

TEST(AccessSsoTest, PkceChallengeOfTheStandardsExampleVerifier) {
    // The challenge is the SHA-256 of the verifier in base64url without padding, so its 32 bytes
    // become 43 characters. A fixed pair catches a wrong alphabet or leftover padding, which a
    // comparison of the function with itself would miss.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AccessSsoTest, OnlyAdministratorsKeepProvidersAndTheirAddressesMustBeSafe) {
    SsoKit s;
    // An owner has rights only inside an organization. The address used here is acceptable, so the
    // refusal can come only from the missing administrator rights.
    Context owner = kit_org_context(s.kit, "Other");
    auto by_owner = create_doc(owner, "identity_providers",
                               Json{{"name", "Mine"}, {"issuer", "https://idp.example.com"}, {"client_id", "x"}});
    ASSERT_FALSE(by_owner);
    EXPECT_EQ(by_owner.error().message, "only a system administrator can change Single sign-on providers");
    const std::string https_rule = "sign-in provider addresses must use https; plain http only works on this computer";
    // Internal providers on a private network are real; the metadata, link-local and unspecified addresses
    // are never anyone's provider.
    const std::string never = "that address points inside a private network, which is not allowed";
    struct Case {
        const char* field;
        const char* address;
        bool allowed;
        bool forbidden = false;
    } cases[] = {{"issuer", "http://idp.example.com", false},  {"token_url", "http://10.0.0.1/t", false},
                 {"jwks_url", "http://127.evil.example/k", false}, {"issuer", "https://idp.example.com", true},
                 {"userinfo_url", "http://localhost:9/u", true},   {"authorize_url", "http://[::1]:9/a", true},
                 {"issuer", "http://127.0.0.2:9", true},          {"issuer", "https://10.1.2.3", true},
                 {"issuer", "https://[fd12::1]", true},
                 {"issuer", "https://169.254.169.254", false, true}, {"issuer", "http://0.0.0.0:8080", false, true},
                 {"jwks_url", "https://169.254.1.1/k", false, true},  {"token_url", "https://[fe80::1]/t", false, true},
                 {"token_url", "https://[fd00:ec2::254]/t", false, true}, {"issuer", "https://[::]", false, true},
                 {"userinfo_url", "https://[::ffff:169.254.169.254]/u", false, true},
                 {"issuer", "https://0.1.2.3", false, true}};
    int n = 0;
    for (const auto& c : cases) {
        // The rest of the body is acceptable and each name is new, so only the address under test
        // decides the result.
        Json body{{"name", "P" + std::to_string(n++)}, {"issuer", "https://idp.example.com"}, {"client_id", "x"}};
        body[c.field] = c.address;
        auto made = create_doc(kit_admin_context(s.kit), "identity_providers", body);
        EXPECT_EQ(bool(made), c.allowed) << c.address;
        if (!made) {
            EXPECT_EQ(made.error().message, c.forbidden ? never : https_rule) << c.address;
            EXPECT_EQ(made.error().kind, c.forbidden ? ErrorKind::forbidden : ErrorKind::invalid) << c.address;
        }
    }
    // Updates are held to the same two rules as creates, also when the address is the only field
    // that changes.
    auto metadata = update_doc(kit_admin_context(s.kit), "identity_providers", s.provider,
                               Json{{"issuer", "https://169.254.169.254"}});
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error().message, never);
    auto changed = update_doc(kit_admin_context(s.kit), "identity_providers", s.provider, Json{{"token_url", "http://x.example"}});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, https_rule);
}

TEST(AccessSsoTest, TheListShowsEnabledProvidersByNameWithTheirButtons) {
    SsoKit s(Json{{"name", "Corp"}});
    Context admin = kit_admin_context(s.kit);
    // Made after Corp but expected before it, since the list goes by name and not by age.
    ASSERT_TRUE(create_doc(admin, "identity_providers",
                           Json{{"name", "Acme"}, {"issuer", "https://a.example"}, {"client_id", "x"}, {"button_label", "Acme login"}}));
    ASSERT_TRUE(create_doc(admin, "identity_providers",
                           Json{{"name", "Beta"}, {"issuer", "https://b.example"}, {"client_id", "x"}, {"enabled", false}}));
    auto list = execute_command(s.anonymous(), "access.sso_providers", Json::object());
    ASSERT_TRUE(list) << message(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["button_label"], "Acme login");
    // The whole object is compared, because anyone may call this before signing in: only the id,
    // name and button text may appear, not the client id or secret. Corp has no label of its own,
    // so one is made from its name.
    EXPECT_EQ((*list)[1], (Json{{"id", s.provider}, {"name", "Corp"}, {"button_label", "Sign in with Corp"}}));
}

TEST(AccessSsoTest, StartSendsStatePkceAndNonceAndRefusesPagesOutsideTheApp) {
    SsoKit s;
    auto r = s.start("/maps");
    ASSERT_TRUE(r) << message(r);
    std::string url = (*r)["url"];
    // Matches the URL from end to end, so the order of the parameters counts and an extra one
    // would fail. The 43 characters are the length of a SHA-256 in unpadded base64url.
    std::regex shape("^" + s.idp.issuer() +
                     "/authorize\\?response_type=code&client_id=vuo-test&scope=openid\\+email\\+profile&state=vuo_[0-9a-f]{64}"
                     "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%2Fsso%2Fcallback&nonce=vuo_[0-9a-f]{64}"
                     "&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256$");
    EXPECT_TRUE(std::regex_match(url, shape)) << url;
    EXPECT_TRUE(std::regex_match((*r)["binding"].get<std::string>(), std::regex("^vuo_[0-9a-f]{64}$")));
    // Only digests stand in the record and its key.
    auto rows = db_query_rows(*s.kit.engine->db, "SELECT key, value FROM kv WHERE key LIKE 'access:sso:%'", {});
    // Only one sign-in has been started in this kit so far, so the single row must belong to it.
    // The page cases below start more and therefore have to come later.
    ASSERT_EQ(rows->size(), 1u);
    std::string value = std::get<std::string>((*rows)[0][1]);
    EXPECT_EQ(value.find((*r)["binding"].get<std::string>()), std::string::npos);
    EXPECT_EQ(value.find(query_param(url, "state")), std::string::npos);

    // The length limit is 500 characters with the slash: 499 letters pass and 500 do not. "//evil"
    // and "/\evil" are refused because browsers read both as another host. Browsers also drop tabs
    // from an address, which would turn "/\t/evil.example" into "//evil.example". Blanks around a
    // page do no harm.
    struct Case {
        std::string page;
        bool allowed;
    } cases[] = {{"#/sources", true}, {"/", true}, {" /maps ", true}, {"/" + std::string(499, 'a'), true},
                 {"//evil", false}, {"/\\evil", false}, {"http://x", false}, {"/\t/evil.example", false},
                 {"/ma\x7fps", false}, {"/" + std::string(500, 'a'), false}, {"maps", false}};
    for (const auto& c : cases) {
        auto started = s.start(c.page);
        EXPECT_EQ(bool(started), c.allowed) << c.page;
        if (!started) {
            EXPECT_EQ(started.error().message, "the page to return to must be inside the app");
        }
    }
    EXPECT_EQ(message(execute_command(s.anonymous(), "access.sso_start", Json{{"provider", "nope"}})),
              "that sign-in option is not available");
}

TEST(AccessSsoTest, FinishSignsInOnceFromTheStartingBrowserWithinTenMinutes) {
    ClockBack back;
    SsoKit s;
    Document user = s.person("user@example.com");
    Started first = s.begin("/maps");
    auto done = s.finish(first);
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ((*done)["redirect"], "/maps");
    EXPECT_EQ((*done)["user"]["id"], user.id);
    EXPECT_TRUE((*done)["token"].is_string());
    // One exchange has taken place, and its body carries the code verifier. The provider had seen
    // only its hash until then, as the challenge in the URL.
    auto bodies = s.idp.token_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(std::regex_match(bodies[0], std::regex("^grant_type=authorization_code&code=code-[0-9]+&redirect_uri=[^&]+"
                                                       "&client_id=vuo-test&client_secret=s3&code_verifier=[A-Za-z0-9_-]{43}$")))
        << bodies[0];
    // The state and binding are the right ones, but the finish above has used up the sign-in. The
    // answer is the same as for one that came too late.
    auto again = execute_command(s.anonymous(), "access.sso_finish",
                                 Json{{"code", "code-1"}, {"state", first.state}, {"binding", first.binding}});
    EXPECT_EQ(message(again), "this sign-in has expired; please start again");

    // Code and state are genuine here, so the binding alone is what stops the sign-in.
    EXPECT_EQ(message(s.finish(s.begin(), std::string("vuo_other"))),
              "this sign-in was started in another browser; please start again");
    // A binding that is left out is treated like a wrong one. Were it optional, another browser
    // could finish simply by not sending it.
    Started missing = s.begin();
    EXPECT_EQ(message(execute_command(s.anonymous(), "access.sso_finish",
                                      Json{{"code", s.code_for(missing)}, {"state", missing.state}})),
              "this sign-in was started in another browser; please start again");

    // At 600 seconds the sign-in has expired, while the one below finishes at 599. This pins the
    // limit to the second.
    Started late = s.begin();
    advance_clock(std::chrono::seconds(600));
    EXPECT_EQ(message(s.finish(late)), "this sign-in has expired; please start again");
    // A null page is accepted at the start and comes back as null, so the caller can choose where
    // to go.
    Started in_time = s.begin(nullptr);
    advance_clock(std::chrono::seconds(599));
    auto ok = s.finish(in_time);
    ASSERT_TRUE(ok) << message(ok);
    EXPECT_TRUE((*ok)["redirect"].is_null());
}

TEST(AccessSsoTest, IdTokensThatFailAnyCheckAreRefused) {
    ClockBack back;
    SsoKit s;
    s.person("user@example.com");
    const std::string unverified = "the sign-in provider's answer could not be verified";
    // All cases share one kit, so keys cached in one case are still there in the next, and the
    // order matters. The expiry cases sit on both sides of a minute: 61 seconds past is refused,
    // 59 is let through to allow for clocks that differ. User-info counts only if its subject is
    // the one in the ID token.
    struct Case {
        const char* name;
        std::function<void(IdpSwitches&)> change;
        std::string message;  // empty: signs in
    } cases[] = {
        {"signed with another key", [](IdpSwitches& w) { w.other_key = true; }, unverified},
        {"alg none", [](IdpSwitches& w) { w.alg = "none"; }, unverified},
        {"HS256", [](IdpSwitches& w) { w.alg = "HS256"; }, unverified},
        {"ES256", [](IdpSwitches& w) { w.alg = "ES256"; }, ""},
        {"another issuer", [](IdpSwitches& w) { w.iss = "https://other.example"; }, "the sign-in answer came from another provider"},
        {"another audience", [](IdpSwitches& w) { w.aud = "someone-else"; }, "the sign-in answer was meant for another application"},
        {"expired 61 s ago", [](IdpSwitches& w) { w.exp_in = -61; }, "the sign-in answer has expired; please start again"},
        {"expired 59 s ago", [](IdpSwitches& w) { w.exp_in = -59; }, ""},
        {"another nonce", [](IdpSwitches& w) { w.nonce = "vuo_0"; }, "the sign-in answer does not belong to this sign-in; please start again"},
        {"user-info of someone else", [](IdpSwitches& w) { w.userinfo = true; w.userinfo_sub = "person-2"; }, unverified},
        {"user-info", [](IdpSwitches& w) { w.userinfo = true; }, ""},
        {"user-info refused", [](IdpSwitches& w) { w.userinfo = true; w.userinfo_status = 403; }, "the sign-in provider did not share your details"},
        {"token refused", [](IdpSwitches& w) { w.token_status = 400; }, "the sign-in provider did not accept this sign-in; please try again"},
        {"no discovery", [](IdpSwitches& w) { w.discovery_status = 404; }, "the sign-in provider did not answer; please try again in a moment"},
        {"discovered http token endpoint", [](IdpSwitches& w) { w.discovered_token_url = "http://idp.example.com/token"; },
         "the sign-in provider must be reached over https; ask your administrator"},
        // Last: the cached keys are then the new ones.
        {"a rotated key", [](IdpSwitches& w) { w.rotated = true; }, ""},
    };
    for (const auto& c : cases) {
        // Starts from default switches each time, so only the fault of this case is active and
        // nothing carries over from the one before.
        IdpSwitches w;
        c.change(w);
        s.idp.set(w);
        Result<Json> r = Error{};
        // Some faults, such as a missing discovery document, can already stop the start, which
        // begin reports by throwing. Turning that back into an error lets one comparison serve
        // both stages.
        try {
            r = s.sign_in();
        } catch (const std::exception& e) {
            r = invalid(e.what());  // refused at the start
        }
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << message(r);
        } else {
            EXPECT_EQ(message(r), c.message) << c.name;
        }
    }
}

TEST(AccessSsoTest, ClaimsFindTheAccountByVerifiedAddressOrMakeOne) {
    SsoKit s(Json{{"auto_create", true}, {"default_roles", Json::array({"editor", "superadmin"})}});
    // Set in a second step because the organization's id is known only once SsoKit has built its
    // kit.
    ASSERT_TRUE(update_doc(kit_admin_context(s.kit), "identity_providers", s.provider, Json{{"default_org", s.kit.org}}));
    Document user = s.person("user@example.com");
    IdpSwitches w;
    // The address does match an account, but the provider says outright that it is not verified.
    // The sign-in must then neither use that account nor make a new one, although auto_create is
    // on.
    w.claims = Json{{"sub", "p"}, {"email", " USER@Example.com "}, {"email_verified", false}};
    s.idp.set(w);
    EXPECT_EQ(message(s.sign_in()), "no account matches this sign-in");
    w.claims["email_verified"] = "false";
    s.idp.set(w);
    auto found = s.sign_in();
    ASSERT_TRUE(found) << message(found);
    // The claim came with blanks and capitals, so it must be normalised before the lookup to find
    // this account.
    EXPECT_EQ((*found)["user"]["id"], user.id);

    w.claims = Json{{"sub", "q"}, {"email", "new.person@example.com"}};
    s.idp.set(w);
    auto made = s.sign_in();
    ASSERT_TRUE(made) << message(made);
    // The provider's default roles also list "superadmin". It must be left out, so that a sign-in
    // from outside cannot produce a system administrator.
    EXPECT_EQ((*made)["user"]["roles"], Json::array({"editor"}));
    // The claims hold no name, so the part of the address before the @ is used.
    EXPECT_EQ((*made)["user"]["name"], "new.person");

    // auto_create is still on, so this also shows that a disabled account is not replaced by a
    // fresh one with the same address.
    ASSERT_TRUE(update_doc(kit_admin_context(s.kit), "users", user.id, Json{{"status", "disabled"}}));
    w.claims = Json{{"sub", "p"}, {"email", "user@example.com"}};
    s.idp.set(w);
    EXPECT_EQ(message(s.sign_in()), "no account matches this sign-in");
}

TEST(AccessSsoTest, SuspendedOrganisationsAndTwoStepSignInAreHonoured) {
    ClockBack back;
    // Has to come after ClockBack, since it already moves the clock. Beginning at the start of a
    // step keeps codes from changing between being computed and being checked.
    align_to_step_start();
    SsoKit s;
    Context other = kit_org_context(s.kit, "Paused");
    // Both accounts belong to the organization that is suspended just below, and differ only in
    // address and role. The owner is kept out and the superadmin still gets in.
    Document owner = s.person("owner@example.com", {"owner"}, other.actor.org_id);
    Document chief = s.person("chief@example.com", {"superadmin"}, other.actor.org_id);
    ASSERT_TRUE(update_doc(kit_admin_context(s.kit), "organizations", *other.actor.org_id, Json{{"status", "suspended"}}));
    IdpSwitches w;
    w.claims = Json{{"sub", "o"}, {"email", "owner@example.com"}};
    s.idp.set(w);
    EXPECT_EQ(message(s.sign_in()), "this organization is suspended. Ask a system administrator.");
    w.claims = Json{{"sub", "c"}, {"email", "chief@example.com"}};
    s.idp.set(w);
    EXPECT_TRUE(s.sign_in());

    Document person = s.person("user@example.com");
    // Two-step sign-in is set up by the person for their own account, so these commands need that
    // person's actor and not the administrator's.
    Context own{*actor_for_user(*s.kit.engine, person), s.kit.engine};
    ASSERT_TRUE(execute_command(own, "access.mfa_setup", Json::object()));
    // Reads the secret from the stored factor, so it can be called only after the setup command.
    // The secret is stored as base32, while totp_code needs the decoded bytes.
    auto secret = [&] { return *base32_decode(*doc_str(**find_user_factor(*s.kit.engine, person.id), "secret")); };
    // The offset in seconds picks the step: 0 is the current one, 30 the next and 60 the one after
    // that.
    auto code = [&](int offset) { return totp_code(secret(), static_cast<std::uint64_t>(unix_now() + offset), 6); };
    // Enabling takes the current step's code. The checks below use codes of other steps, so
    // nothing here depends on whether a code works twice.
    ASSERT_TRUE(execute_command(own, "access.mfa_enable", Json{{"code", code(0)}}));
    w.claims = Json{{"sub", "u"}, {"email", "user@example.com"}};
    s.idp.set(w);
    // Counts all token rows, so a session made too early would show up whoever it belonged to.
    auto sessions = [&] { return *count_docs(*s.kit.engine, "api_tokens", std::nullopt); };
    std::int64_t before = sessions();
    auto pending = s.sign_in("/maps");
    ASSERT_TRUE(pending) << message(pending);
    EXPECT_EQ((*pending)["redirect"], "/maps");
    std::string step = (*pending)["second_step"];
    EXPECT_TRUE(std::regex_match(step, std::regex("^vuo_[0-9a-f]{64}$")));
    // The provider's word alone is not enough for this account: the answer holds a handle for the
    // second step instead of a token, and no session row has been added.
    EXPECT_FALSE(pending->contains("token"));
    EXPECT_EQ(sessions(), before);

    auto verify = [&](const Json& args) { return execute_command(s.anonymous(), "access.sso_verify", args); };
    // A missing code and a wrong one both leave the step usable, since the right code is accepted
    // with the same step afterwards.
    EXPECT_EQ(message(verify(Json{{"step", step}})), "two-step code required");
    EXPECT_EQ(message(verify(Json{{"step", step}, {"otp", "000000"}})), "that code is not right");
    auto done = verify(Json{{"step", step}, {"otp", code(30)}});
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ((*done)["redirect"], "/maps");
    EXPECT_EQ((*done)["user"]["id"], person.id);
    // The code belongs to a step not used before, so the refusal is about the handle, which worked
    // once and is now spent.
    EXPECT_EQ(message(verify(Json{{"step", step}, {"otp", code(60)}})), "this sign-in has expired; please start again");

    auto later = s.sign_in("/maps");
    ASSERT_TRUE(later);
    // The code is computed after the clock has moved and is therefore current. What has run out
    // after 300 seconds is the handle.
    advance_clock(std::chrono::seconds(300));
    EXPECT_EQ(message(verify(Json{{"step", (*later)["second_step"]}, {"otp", code(0)}})),
              "this sign-in has expired; please start again");
}

TEST(AccessSsoTest, AProviderNameThatComesToPointAtTheMetadataServiceIsRefusedBeforeEveryFetch) {
    SsoKit s;
    // The resolver below captures this string by reference, so assigning to it changes what every
    // later lookup answers. That is how a name comes to point elsewhere after the provider has
    // been saved.
    std::string resolves_to = "10.1.2.3";
    auto before = set_name_resolver([&resolves_to](const std::string&, std::uint16_t) {
        return std::optional<std::vector<IpAddress>>(std::vector<IpAddress>{*parse_ip(resolves_to)});
    });
    // Puts the old resolver back even when an ASSERT leaves the test early. It is declared after
    // resolves_to and so destroyed before it; otherwise the resolver would be left holding a
    // reference to a dead string.
    struct Restore {
        NameResolver r;
        ~Restore() { set_name_resolver(std::move(r)); }
    } restore{std::move(before)};
    auto made = create_doc(kit_admin_context(s.kit), "identity_providers",
                           Json{{"name", "Named"}, {"issuer", "https://idp.example.com"}, {"client_id", "x"}});
    ASSERT_TRUE(made) << made.error().message;
    for (const char* address : {"169.254.169.254", "0.0.0.0", "fd00:ec2::254"}) {
        resolves_to = address;
        // Nothing about the stored provider has changed, so the refusal shows that the address is
        // checked again at use. It keeps its own kind and message instead of being reported as a
        // provider that did not answer.
        auto started = execute_command(s.anonymous(), "access.sso_start", Json{{"provider", made->id}});
        ASSERT_FALSE(started) << address;
        EXPECT_EQ(started.error().kind, ErrorKind::forbidden) << address;
        EXPECT_EQ(started.error().message, "that address points inside a private network, which is not allowed");
    }
    // A provider that answers its discovery with 100,000 nested lists has not answered.
    testing::LoopbackServer deep([](const testing::SeenRequest&) {
        // The status is 200 and the brackets balance, so neither the status nor the syntax
        // explains the refusal. A parser that calls itself for each list could run out of stack on
        // this depth.
        return testing::json_answer(200, std::string(100000, '[') + std::string(100000, ']'));
    });
    auto deep_provider = create_doc(kit_admin_context(s.kit), "identity_providers",
                                    Json{{"name", "Deep"}, {"issuer", deep.url()}, {"client_id", "x"}});
    ASSERT_TRUE(deep_provider) << deep_provider.error().message;
    EXPECT_EQ(message(execute_command(s.anonymous(), "access.sso_start", Json{{"provider", deep_provider->id}})),
              "the sign-in provider did not answer; please try again in a moment");

    // The stand-in provider on this computer still signs people in.
    s.person("user@example.com");
    auto signed_in = s.sign_in();
    EXPECT_TRUE(signed_in) << message(signed_in);
}

}  // namespace
}  // namespace vuo
