/*
 * Signs people in through an OpenID Connect provider, using the authorization code flow with PKCE.
 * sso_start stores a short-lived record under the hash of a random state and hands out the
 * provider's address; sso_finish uses up that record, trades the code for tokens, verifies the ID
 * token and finds or creates the account. Accounts with a second factor get a step token instead
 * of a session, which sso_verify accepts together with a code. Requests to the provider pass
 * through ask_provider, and signing keys are kept in a process-wide cache guarded by jwks_mutex.
 */
#include "modules/access/sso.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <vector>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/session.h"
#include "kernel/accounts/sign_in.h"
#include "kernel/accounts/user_account.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/base64.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/list.h"
#include "kernel/net/http_client.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "kernel/url.h"
#include "kernel/validate/json_depth.h"
#include "modules/access/id_token.h"
#include "modules/access/invitations.h"
#include "modules/access/mfa.h"
#include "modules/access/shared.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

constexpr const char* kProviders = "identity_providers";
// How long a person may take at the provider, from sso_start to sso_finish.
constexpr std::int64_t kAttemptSeconds = 600;
// How long the step token waits for the second-factor code in sso_verify.
constexpr std::int64_t kStepSeconds = 300;
// Age at which cached signing keys are fetched again: keys fetched at second 0 are used through
// second 3599.
constexpr std::int64_t kJwksSeconds = 3600;
// The shortest gap between two fetches caused by an unknown key, so tokens with made-up key ids
// cannot cause a request each.
constexpr std::int64_t kJwksRetrySeconds = 60;
constexpr std::uint64_t kProviderTimeout = 10;
constexpr const char* kNoAnswer = "the sign-in provider did not answer; please try again in a moment";
constexpr const char* kIncomplete = "the sign-in provider is not set up completely; ask your administrator";
constexpr const char* kExpired = "this sign-in has expired; please start again";
// The same text for a missing e-mail, an inactive account and a provider that creates no accounts,
// so the answer does not tell which it was.
constexpr const char* kNoAccount = "no account matches this sign-in";
// The address fields check_provider_addresses looks at. A new address field must be added here
// too, or it is saved unchecked.
const char* const kUrlFields[] = {"issuer", "authorize_url", "token_url", "userinfo_url", "jwks_url"};

// Missing members, values of another type and non-objects all give "", so callers need no type
// checks of their own.
std::string text_of(const Json& object, const char* name) {
    if (!object.is_object()) return "";
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// An empty text counts as not set, so a field that was cleared falls back to its default or to
// discovery.
std::optional<std::string> set_text(const Json& object, const char* name) {
    std::string text = text_of(object, name);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Sent both in sso_start and in the token request of sso_finish. OAuth requires the two to be
// identical, so both must come from here. Stripping the slashes keeps a public address ending in
// "/" from giving "//sso/callback".
std::string return_address(const Engine& engine) {
    return without_trailing_slashes(engine.config.public_url) + "/sso/callback";
}

// Joins the pairs in the given order with names and values encoded: {"a", "x&y"}, {"b", "2"}
// becomes "a=x%26y&b=2". Used for the query of the sign-in address and for the body of the token
// request.
std::string form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += "&";
        out += form_urlencode(name) + "=" + form_urlencode(value);
    }
    return out;
}

// Checks only that the text parses and is http or https. Whether plain http is acceptable for a
// host is decided in provider_address_allowed.
Result<Url> provider_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return unavailable(kIncomplete);
    return url;
}

// A request to the provider: not sent or not answered is the "did not answer" error. Every request checks
// its address anew and goes to the addresses checked, since a name may come to point elsewhere after the
// provider was saved.
Result<OutboundResponse> ask_provider(const OutboundRequest& request) {
    auto checked = check_administered_url(url_text(request.url));
    if (!checked) {
        // A forbidden address keeps its own message; other failures of the check look the same as
        // a provider that is down.
        if (checked.error().kind == ErrorKind::forbidden) return checked.error();
        return unavailable(kNoAnswer);
    }
    // The client receives the result of the check, so the connection goes to what was checked and
    // not to a second lookup of the name.
    HttpClient client(kProviderTimeout, std::move(*checked));
    if (!client.ready()) return http_error("curl_easy_init failed");
    auto answer = client.send(request);
    if (!answer) return unavailable(kNoAnswer);
    return answer;
}

// Used for the discovery document and the signing keys. An unusable address, a status outside 200
// to 299 and a body that cannot be read all become the same "did not answer" error.
Result<Json> get_json(const std::string& address) {
    auto url = provider_url(address);
    if (!url) return unavailable(kNoAnswer);
    OutboundRequest request;
    request.url = *url;
    auto answer = ask_provider(request);
    if (!answer) return answer.error();
    if (answer->status < 200 || answer->status > 299) return unavailable(kNoAnswer);
    auto body = read_json_body(std::move(*answer));
    if (!body) return unavailable(kNoAnswer);
    return std::move(*body);
}

// Keys of one JWKS address per engine. Fetches run without the lock; two that race both store, which is
// harmless.
struct CachedKeys {
    // Tells whether the entry still belongs to a living engine, without keeping that engine alive.
    std::weak_ptr<Engine> owner;
    std::vector<SigningKey> keys;
    std::int64_t fetched_at = 0;
    // Set only by fetches for an unknown key. An ordinary fetch leaves it alone, so it does not
    // use up the one retry per minute.
    std::optional<std::int64_t> refetched_at;
};

// Guards jwks_cache. It is not recursive, so it must be released before fetch_keys is called.
std::mutex jwks_mutex;
// The raw pointer in the key is only compared, never followed. A later engine may get the same
// address in memory, which is why readers also compare the owner.
std::map<std::pair<const Engine*, std::string>, CachedKeys> jwks_cache;

// Asks the provider first and takes the lock only to store, so a slow provider does not hold up
// other sign-ins. A failed request returns before the cache is touched, so older keys stay in
// place.
Result<std::vector<SigningKey>> fetch_keys(const std::shared_ptr<Engine>& engine, const std::string& address,
                                           bool refetch) {
    auto document = get_json(address);
    if (!document) return document.error();
    auto keys = parse_jwks(*document);
    std::lock_guard<std::mutex> hold(jwks_mutex);
    // Drops the entries of engines that are gone. This also clears an old entry under a reused
    // pointer before the new one is written.
    for (auto it = jwks_cache.begin(); it != jwks_cache.end();) {
        if (it->second.owner.expired()) it = jwks_cache.erase(it);
        else ++it;
    }
    CachedKeys& entry = jwks_cache[{engine.get(), address}];
    entry.owner = engine;
    entry.keys = keys;
    entry.fetched_at = unix_now();
    if (refetch) entry.refetched_at = entry.fetched_at;
    return keys;
}

// Answers from the cache while the keys are fresh, otherwise fetches. The inner block ends the
// lock before fetch_keys takes it again; without it the thread would block on itself.
Result<std::vector<SigningKey>> cached_keys(const std::shared_ptr<Engine>& engine, const std::string& address) {
    {
        std::lock_guard<std::mutex> hold(jwks_mutex);
        auto it = jwks_cache.find({engine.get(), address});
        if (it != jwks_cache.end() && it->second.owner.lock() == engine && unix_now() - it->second.fetched_at < kJwksSeconds)
            return it->second.keys;
    }
    return fetch_keys(engine, address, false);
}

// An unknown key may be a new one: ask again, but at most once a minute per address.
Result<std::optional<std::vector<SigningKey>>> refetched_keys(const std::shared_ptr<Engine>& engine,
                                                              const std::string& address) {
    {
        std::lock_guard<std::mutex> hold(jwks_mutex);
        auto it = jwks_cache.find({engine.get(), address});
        // An empty answer means "asked too recently", which is not an error. After a retry at
        // second 1000, one at 1059 is refused and one at 1060 goes out.
        if (it != jwks_cache.end() && it->second.owner.lock() == engine && it->second.refetched_at &&
            unix_now() - *it->second.refetched_at < kJwksRetrySeconds)
            return std::optional<std::vector<SigningKey>>{};
        // Noted before the request, so a retry that fails counts as well and requests arriving
        // meanwhile do not ask again.
        if (it != jwks_cache.end()) it->second.refetched_at = unix_now();
    }
    auto keys = fetch_keys(engine, address, true);
    if (!keys) return keys.error();
    return std::optional<std::vector<SigningKey>>(std::move(*keys));
}

// Checks the token against the cached keys and, only when its key is unknown, once more against
// freshly fetched ones. This lets a provider change its keys before the cache runs out.
Result<Json> verified_payload(const std::shared_ptr<Engine>& engine, const std::string& jwks_url,
                              const std::string& token, const IdTokenRules& rules) {
    auto keys = cached_keys(engine, jwks_url);
    if (!keys) return keys.error();
    auto check = verify_id_token(token, *keys, rules);
    if (check.unknown_key) {
        auto fresh = refetched_keys(engine, jwks_url);
        if (!fresh) return fresh.error();
        // When no retry was allowed, the first check stands and its error is the answer.
        if (*fresh) check = verify_id_token(token, **fresh, rules);
    }
    if (check.error) return *check.error;
    return std::move(*check.payload);
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (host.rfind("127.", 0) != 0) return false;
    for (char c : host)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

// A written address only; names are checked when they are used (ask_provider).
bool names_no_service(std::string_view address) {
    auto url = parse_url(address);
    if (!url) return false;
    std::string host = url->host;
    // An IPv6 host is written in brackets in a URL, and they are removed before the text is parsed
    // as an address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto ip = parse_ip(host);
    return ip && is_never_a_service(*ip);
}

// Runs before a provider is created or changed. An update holds only the changed fields; the
// others read as "" and pass both loops.
Result<void> check_provider_addresses(const Json& data) {
    if (!data.is_object()) return {};
    // This loop covers all fields before the https rule is applied, so a refused address gives the
    // forbidden answer even when an earlier field breaks the https rule.
    for (const char* name : kUrlFields) {
        if (names_no_service(text_of(data, name))) return forbidden(std::string(kPrivateAddressRefusal));
    }
    for (const char* name : kUrlFields) {
        std::string text = text_of(data, name);
        if (!text.empty() && !provider_address_allowed(text))
            return invalid("sign-in provider addresses must use https; plain http only works on this computer");
    }
    return {};
}

Result<void> provider_before_create(const Context&, NewDoc& doc) { return check_provider_addresses(doc.data); }
Result<void> provider_before_update(const Context&, const Document&, Json& change) {
    return check_provider_addresses(change);
}

// Superadmins are let through without a look at the organization; for others a suspended
// organization ends the sign-in. It is asked both before an account is created and before a
// session or step token is given.
Result<void> suspension_check(Engine& engine, const Actor& actor) {
    if (actor.superadmin) return {};
    auto suspended = org_suspended_check(engine, actor.org_id);
    if (!suspended) return suspended.error();
    if (*suspended) return unauthorized(kOrgSuspended);
    return {};
}

Json with_redirect(Json answer, const Json& redirect) {
    answer["redirect"] = redirect;
    return answer;
}

// Only reads the failure counter that record_failed_login and clear_failed_logins maintain.
// Blocked means that enough failures were counted and the window, which starts at the first
// failure, is still open.
bool sign_in_blocked(Engine& engine, const std::string& key) {
    std::lock_guard<std::mutex> hold(engine.sign_in_mutex);
    auto it = engine.sign_in_failures.find(key);
    return it != engine.sign_in_failures.end() && it->second.count >= kMaxSignInFailures &&
           steady_now() - it->second.first < std::chrono::seconds(kSignInWindowSeconds);
}

// The claims' account: found by e-mail, or made when the provider allows it.
Result<Document> claimed_account(const Context& ctx, const Document& provider, const Json& claims) {
    Engine& engine = *ctx.engine;
    const Json& p = provider.data;
    std::string email_claim = set_text(p, "email_claim").value_or("email");
    auto raw = claims.is_object() ? claims.find(email_claim) : claims.end();
    if (!claims.is_object() || raw == claims.end() || !raw->is_string()) return forbidden(kNoAccount);
    std::string email = ascii_lower(trim_white(raw->get<std::string>()));
    if (email.empty() || email.find('@') == std::string::npos) return forbidden(kNoAccount);
    auto verified = claims.find("email_verified");
    if (verified != claims.end() && verified->is_boolean() && !verified->get<bool>()) return forbidden(kNoAccount);

    auto found = find_one_by_field(engine, "users", "email", Json(email));
    if (!found) return found.error();
    if (*found) {
        // An existing account that is not active ends the sign-in here and is never replaced by a
        // new one.
        if (doc_str(**found, "status") != std::optional<std::string>("active")) return forbidden(kNoAccount);
        return std::move(**found);
    }
    auto auto_create = p.find("auto_create");
    std::string org = text_of(p, "default_org");
    // An account is created only when auto_create is exactly true and a default organization is
    // set; otherwise an unknown address is turned away.
    if (org.empty() || auto_create == p.end() || !auto_create->is_boolean() || !auto_create->get<bool>())
        return forbidden(kNoAccount);
    // There is no user yet, so a bare actor carrying just the organization stands in for the
    // suspension check.
    Actor member;
    member.org_id = org;
    if (auto r = suspension_check(engine, member); !r) return r.error();

    std::string name_claim = set_text(p, "name_claim").value_or("name");
    std::string name;
    if (auto n = claims.find(name_claim); n != claims.end() && n->is_string())
        name = first_code_points(trim_white(n->get<std::string>()), 200);
    if (name.empty()) name = email.substr(0, email.find('@'));
    Context system = system_for(ctx, org, std::nullopt);
    std::vector<std::string> roles;
    // Roles that is_ordinary_role does not accept are dropped silently, so a provider's settings
    // cannot hand them to new people. If none remain, the person becomes a viewer.
    if (p.contains("default_roles"))
        for (const auto& role : json_string_list(p["default_roles"]))
            if (is_ordinary_role(system, org, role)) roles.push_back(role);
    if (roles.empty()) roles = {"viewer"};
    // The last argument is the password. A random one that is shown to nobody fills it, since the
    // person signs in through the provider.
    return create_user_account(ctx.engine, org, email, name, roles, new_token());
}

}  // namespace

// Only an explicit false switches a provider off; a missing or non-boolean value counts as on.
bool provider_enabled(const Document& provider) {
    auto it = provider.data.find("enabled");
    return it == provider.data.end() || !it->is_boolean() || it->get<bool>();
}

// A provider that does not exist and one that is switched off give the same answer. sso_finish
// calls this again, so switching a provider off also stops sign-ins already under way.
Result<Document> find_enabled_provider(Engine& engine, const std::string& id) {
    auto doc = load_doc(engine, kProviders, id);
    if (!doc) return doc.error();
    if (!*doc || !provider_enabled(**doc)) return not_found("that sign-in option is not available");
    return std::move(**doc);
}

// Applied to addresses typed in by an administrator and to those read from the discovery document.
// Plain http passes only for a loopback host.
bool provider_address_allowed(std::string_view address) {
    auto url = parse_url(address);
    if (!url) return false;
    return url->scheme == "https" || (url->scheme == "http" && is_loopback_host(url->host));
}

// Keeps the return page inside the app: "/orders" and "#orders" pass, "//host" and "/\host" do
// not, because browsers read those as another site.
bool return_page_allowed(std::string_view page) {
    // Control characters are refused first because browsers drop tabs and line breaks from
    // addresses, so a tab between two slashes would otherwise turn into "//".
    for (char c : page) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return false;
    }
    // A lone "/" needs its own case, since the last test looks at the second character.
    if (page == "/") return true;
    if (page.size() > 500 || page.empty()) return false;
    if (page[0] == '#') return true;
    return page[0] == '/' && page.size() >= 2 && page[1] != '/' && page[1] != '\\';
}

// The S256 form of PKCE: the SHA-256 of the verifier text, not of the bytes it was made from. The
// 32-byte digest gives 43 characters without padding.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Works out the provider's addresses. Saved ones win, and the discovery document fills the gaps.
// With the sign-in, token and key addresses all saved, no request is made, and a userinfo address
// is then used only if it was saved too.
Result<ProviderEndpoints> sso_discovery(const Json& data) {
    ProviderEndpoints found;
    auto authorize = set_text(data, "authorize_url");
    auto token = set_text(data, "token_url");
    auto jwks = set_text(data, "jwks_url");
    found.userinfo_url = set_text(data, "userinfo_url");
    if (authorize && token && jwks) {
        found.authorize_url = *authorize;
        found.token_url = *token;
        found.jwks_url = *jwks;
        return found;
    }
    auto document = get_json(without_trailing_slashes(text_of(data, "issuer")) + "/.well-known/openid-configuration");
    if (!document) return document.error();
    // A saved address is taken as it is, having been checked when it was saved. One from the
    // document must be a string and pass the https rule here, as nothing has checked it before.
    auto discovered = [&](const std::optional<std::string>& set, const char* member) -> Result<std::string> {
        if (set) return *set;
        auto it = document->is_object() ? document->find(member) : document->end();
        if (!document->is_object() || it == document->end() || !it->is_string()) return unavailable(kIncomplete);
        std::string text = it->get<std::string>();
        if (!provider_address_allowed(text))
            return unavailable("the sign-in provider must be reached over https; ask your administrator");
        return text;
    };
    auto a = discovered(authorize, "authorization_endpoint");
    if (!a) return a.error();
    auto t = discovered(token, "token_endpoint");
    if (!t) return t.error();
    auto j = discovered(jwks, "jwks_uri");
    if (!j) return j.error();
    found.authorize_url = *a;
    found.token_url = *t;
    found.jwks_url = *j;
    // The userinfo address is optional: when it is absent, sso_finish uses the claims of the ID
    // token. If the document names one, though, it must pass the same check or discovery fails.
    if (!found.userinfo_url && document->is_object() && document->contains("userinfo_endpoint") &&
        (*document)["userinfo_endpoint"].is_string()) {
        auto u = discovered(std::nullopt, "userinfo_endpoint");
        if (!u) return u.error();
        found.userinfo_url = *u;
    }
    return found;
}

// Serves the sign-in page, where nobody is signed in yet, so the list is read as the system actor.
// Only the id, name and button text are copied out; the client settings stay behind.
Result<Json> sso_providers(const Context& ctx, const Json&) {
    Context system{system_actor(), ctx.engine};
    auto page = list_docs(system, kProviders, set_limit(set_sort(ListQuery{}, "name", false), 200));
    if (!page) return page.error();
    Json entries = Json::array();
    for (const auto& doc : page->items) {
        if (!provider_enabled(doc)) continue;
        std::string name = text_of(doc.data, "name");
        std::string label = text_of(doc.data, "button_label");
        entries.push_back(Json{{"id", doc.id}, {"name", name}, {"button_label", label.empty() ? "Sign in with " + name : label}});
    }
    return entries;
}

// Prepares one attempt and answers with the address to open and a binding value for the browser.
// The record is stored before the address is given out, so the provider's reply always has
// something to match.
Result<Json> sso_start(const Context& ctx, const Json& args) {
    Engine& engine = *ctx.engine;
    auto provider = find_enabled_provider(engine, arg_text(args, "provider"));
    if (!provider) return provider.error();
    std::string page(trim_white(arg_text(args, "redirect")));
    Json redirect(nullptr);
    if (!page.empty()) {
        // Checked before it is stored, because sso_finish and sso_verify hand the page back
        // without looking at it again.
        if (!return_page_allowed(page)) return invalid("the page to return to must be inside the app");
        redirect = page;
    }
    auto endpoints = sso_discovery(provider->data);
    if (!endpoints) return endpoints.error();
    auto url = parse_url(endpoints->authorize_url);
    if (!url) return unavailable(kIncomplete);

    // Three separate values: state finds the record again, binding ties it to the browser that
    // started, and nonce ties the ID token to this attempt.
    std::string state = new_token();
    std::string binding = new_token();
    std::string nonce = new_token();
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) return internal_error("no random bytes for the sign-in");
    // 32 random bytes become 43 characters, the shortest verifier that PKCE allows. Only its hash
    // goes out now; the verifier itself follows in the token request.
    std::string verifier = base64url_unpadded(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    const Json& p = provider->data;
    std::string scope = p.contains("scopes") && p["scopes"].is_string() ? p["scopes"].get<std::string>()
                                                                         : "openid email profile";
    std::string pairs = form_pairs({{"response_type", "code"},
                                    {"client_id", text_of(p, "client_id")},
                                    {"scope", scope},
                                    {"state", state},
                                    {"redirect_uri", return_address(engine)},
                                    {"nonce", nonce},
                                    {"code_challenge", pkce_challenge(verifier)},
                                    {"code_challenge_method", "S256"}});
    // A query already in the provider's address is kept: "tenant=a" becomes
    // "tenant=a&response_type=code" and so on.
    url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;

    // The binding is stored as a hash, since it only has to be compared. The verifier and nonce
    // are stored as they are, because sso_finish needs their real values.
    Json record{{"provider", provider->id}, {"redirect", redirect}, {"browser", sha256_hex(binding)},
                {"verifier", verifier}, {"nonce", nonce}};
    if (auto r = kv_set(*engine.db, "access:sso:" + sha256_hex(state), record.dump(), kAttemptSeconds); !r)
        return r.error();
    return Json{{"url", url_text(*url)}, {"binding", binding}};
}

// Handles the provider's reply. The order matters: first the record and browser are checked, then
// the code is traded, then the token is verified, and only then is an account looked up or
// created.
Result<Json> sso_finish(const Context& ctx, const Json& args) {
    Engine& engine = *ctx.engine;
    // The record is removed as it is read, so a state works once. An attempt that fails at a later
    // step has to start again from sso_start.
    auto taken = take_kv_valid(ctx, "access:sso:" + sha256_hex(arg_text(args, "state")));
    if (!taken) return taken.error();
    if (!*taken) return invalid(kExpired);
    JsonFault fault;
    Json record = read_json_text(**taken, fault).value_or(Json());
    if (!record.is_object()) return invalid(kExpired);
    std::string browser = text_of(record, "browser");
    std::string expected = sha256_hex(arg_text(args, "binding"));
    // CRYPTO_memcmp compares without stopping at the first difference and needs equal lengths, so
    // the sizes are compared before it. A missing binding is refused as well.
    if (!args.contains("binding") || !args["binding"].is_string() || browser.size() != expected.size() ||
        CRYPTO_memcmp(browser.data(), expected.data(), expected.size()) != 0)
        return invalid("this sign-in was started in another browser; please start again");

    auto provider = find_enabled_provider(engine, text_of(record, "provider"));
    if (!provider) return provider.error();
    const Json& p = provider->data;
    // The addresses are worked out afresh, because the record from sso_start does not hold them.
    auto endpoints = sso_discovery(p);
    if (!endpoints) return endpoints.error();

    auto token_url = provider_url(endpoints->token_url);
    if (!token_url) return token_url.error();
    OutboundRequest exchange;
    exchange.method = "POST";
    exchange.url = *token_url;
    exchange.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The verifier proves that this request belongs to the challenge sent by sso_start; the
    // provider hashes it and compares.
    exchange.body = form_pairs({{"grant_type", "authorization_code"},
                                {"code", arg_text(args, "code")},
                                {"redirect_uri", return_address(engine)},
                                {"client_id", text_of(p, "client_id")},
                                {"client_secret", text_of(p, "client_secret")},
                                {"code_verifier", text_of(record, "verifier")}});
    auto answer = ask_provider(exchange);
    if (!answer) return answer.error();
    if (answer->status < 200 || answer->status > 299)
        return forbidden("the sign-in provider did not accept this sign-in; please try again");
    auto tokens = read_json_body(std::move(*answer));
    if (!tokens || !tokens->is_object() || !(*tokens)["id_token"].is_string()) return unavailable(kNoAnswer);

    // The issuer goes in exactly as saved, including a trailing slash, although discovery strips
    // it to build its address.
    IdTokenRules rules{text_of(p, "issuer"), text_of(p, "client_id"), text_of(record, "nonce"), unix_now()};
    auto payload = verified_payload(ctx.engine, endpoints->jwks_url, (*tokens)["id_token"].get<std::string>(), rules);
    if (!payload) return payload.error();
    Json claims = *payload;
    // With a userinfo address the details replace the token's claims completely, so
    // claimed_account then reads the e-mail and name from them alone.
    if (endpoints->userinfo_url) {
        if (!(*tokens)["access_token"].is_string()) return unavailable(kNoAnswer);
        auto info_url = provider_url(*endpoints->userinfo_url);
        if (!info_url) return info_url.error();
        OutboundRequest info;
        info.url = *info_url;
        info.headers = {{"Authorization", "Bearer " + (*tokens)["access_token"].get<std::string>()}};
        auto shared = ask_provider(info);
        if (!shared) return shared.error();
        if (shared->status < 200 || shared->status > 299) return forbidden("the sign-in provider did not share your details");
        auto details = read_json_body(std::move(*shared));
        if (!details) return unavailable(kNoAnswer);
        // The details must be of the person the verified token names.
        std::string sub = text_of(*payload, "sub");
        if (sub.empty() || text_of(*details, "sub") != sub) return forbidden(kNotVerified);
        claims = std::move(*details);
    }

    auto user = claimed_account(ctx, *provider, claims);
    if (!user) return user.error();
    // The suspension check is made for found and new accounts alike, before either a step token or
    // a session is given.
    auto actor = actor_for_user(engine, *user);
    if (!actor) return actor.error();
    if (auto r = suspension_check(engine, *actor); !r) return r.error();
    Json redirect = record.contains("redirect") ? record["redirect"] : Json(nullptr);
    // No session yet: the person gets a step token, and only its hash is stored, with the user and
    // the return page. sso_verify completes the sign-in from there.
    if (doc_bool(*user, "mfa_enabled") == std::optional<bool>(true)) {
        std::string step = new_token();
        Json pending{{"user", user->id}, {"redirect", redirect}};
        if (auto r = kv_set(*engine.db, "access:sso-step:" + sha256_hex(step), pending.dump(), kStepSeconds); !r)
            return r.error();
        return Json{{"second_step", step}, {"redirect", redirect}};
    }
    auto signed_in = sign_in_user(ctx, *user);
    if (!signed_in) return signed_in.error();
    return with_redirect(std::move(*signed_in), redirect);
}

// Second half of a sign-in for accounts with a second factor. It loads the user again, so an
// account deactivated or an organization suspended since sso_finish is turned away.
Result<Json> sso_verify(const Context& ctx, const Json& args) {
    Engine& engine = *ctx.engine;
    const std::string key = "access:sso-step:" + sha256_hex(arg_text(args, "step"));
    // The record is only read here, not taken, so a mistyped code can be tried again with the same
    // step token.
    auto stored = kv_get(*engine.db, key);
    if (!stored) return stored.error();
    if (!*stored) return invalid(kExpired);
    JsonFault fault;
    Json pending = read_json_text(**stored, fault).value_or(Json());
    if (!pending.is_object()) return invalid(kExpired);
    auto user = load_doc(engine, "users", text_of(pending, "user"));
    if (!user) return user.error();
    if (!*user || doc_str(**user, "status") != std::optional<std::string>("active")) return forbidden(kNoAccount);
    // The throttle key is built from the account's e-mail, so failures add up across step tokens;
    // starting a new sign-in does not reset them.
    const std::string throttle = sign_in_key(doc_str(**user, "email").value_or(""));
    if (sign_in_blocked(engine, throttle)) return unauthorized("too many failed attempts; try again in a few minutes");
    auto actor = actor_for_user(engine, **user);
    if (!actor) return actor.error();
    if (auto r = suspension_check(engine, *actor); !r) return r.error();
    if (auto r = check_second_factor(ctx, **user, Json{{"otp", arg_text(args, "otp")}}); !r) {
        record_failed_login(engine, throttle);
        return r.error();
    }
    // Taken only after the code was accepted. If two requests arrive with the same step, one gets
    // the record and the other the "expired" answer, so one step gives at most one session.
    auto taken = take_kv_once(*engine.db, key);
    if (!taken) return taken.error();
    if (!*taken) return invalid(kExpired);
    // Reached only with an accepted code and the record in hand, so a lost race does not wipe the
    // failure count.
    clear_failed_logins(engine, throttle);
    auto signed_in = sign_in_user(ctx, **user);
    if (!signed_in) return signed_in.error();
    return with_redirect(std::move(*signed_in), pending.contains("redirect") ? pending["redirect"] : Json(nullptr));
}

// Declares the provider records and the four commands. The defaults for scopes, default_roles and
// the two claim names also appear as fallbacks in sso_start and claimed_account, so change them in
// both places.
void register_sso(Registry& reg) {
    Resource providers = new_resource(kProviders, "provider", "Single sign-on providers");
    providers = resource_group(std::move(providers), "access");
    providers.scope = ResourceScope::global;
    providers = resource_title_field(std::move(providers), "name");
    providers = resource_help(std::move(providers),
                              "Let people sign in with an account from another service, such as a company login. Only "
                              "system administrators can change these.");
    const char* automatic = "Leave empty to find it automatically";
    providers = resource_fields(
        std::move(providers),
        {field_help(unique(searched(listed(required(text_field("name")))), Unique::all), "A name for this provider"),
         field_help(with_default(enum_field("kind", {"oidc"}), Json("oidc")), "The kind of sign-in. Only OpenID Connect is supported"),
         field_help(listed(required(url_field("issuer"))), "The web address of the provider"),
         field_help(required(text_field("client_id")), "The client ID the provider gave you"),
         field_help(secret_field("client_secret"), "The client secret the provider gave you"),
         field_help(with_default(text_field("scopes"), Json("openid email profile")), "What we ask the provider to share"),
         field_help(url_field("authorize_url"), automatic), field_help(url_field("token_url"), automatic),
         field_help(url_field("userinfo_url"), automatic), field_help(url_field("jwks_url"), automatic),
         field_help(listed(with_default(bool_field("enabled"), Json(true))), "Show this option on the sign-in page"),
         field_help(listed(with_default(bool_field("auto_create"), Json(false))), "Create an account the first time someone signs in"),
         field_help(ref_field("default_org", "organizations"), "The organization new people join"),
         field_help(with_default(tags_field("default_roles"), Json::array({"viewer"})), "What new people may do"),
         field_help(with_default(text_field("email_claim"), Json("email")), "Which detail holds the email address"),
         field_help(with_default(text_field("name_claim"), Json("name")), "Which detail holds the person's name"),
         field_help(text_field("button_label"), "The text on the sign-in button")});
    // Both hooks are needed: without the second, a good address could later be changed to a
    // refused one.
    providers = on_before_create(std::move(providers), provider_before_create);
    providers = on_before_update(std::move(providers), provider_before_update);
    add_resource(reg, std::move(providers));

    // Marks each of these commands public, since the people who call them are not signed in yet.
    auto public_command = [&](const char* name, const char* title, CommandHandler handler, const char* help,
                              std::vector<Field> args) {
        Command c = command_args(command_help(new_command(name, title, std::move(handler)), help), std::move(args));
        c.public_ = true;
        add_command(reg, std::move(c));
    };
    public_command("access.sso_providers", "Single sign-on providers", sso_providers,
                   "The single sign-on options to show on the sign-in page.", {});
    public_command("access.sso_start", "Start single sign-on", sso_start, "Gives the address of the provider's sign-in page.",
                   {field_help(required(text_field("provider")), "Which provider to use"),
                    field_help(text_field("redirect"), "Where to go in the app after signing in")});
    // The binding is not marked as required, so a browser without the cookie reaches sso_finish
    // and is told to start again there.
    public_command("access.sso_finish", "Finish single sign-on", sso_finish,
                   "Completes the sign-in when the provider sends the person back.",
                   {field_help(required(secret_field("code")), "The code the provider sent back"),
                    field_help(required(secret_field("state")), "The value we sent at the start"),
                    field_help(secret_field("binding"), "The sign-in cookie of the browser that started")});
    public_command("access.sso_verify", "Finish single sign-on with a code", sso_verify,
                   "Completes single sign-on with a code from your authenticator app or a recovery code.",
                   {field_help(required(secret_field("step")), "The value the sign-in page received"),
                    field_help(text_field("otp"), "A code from your authenticator app, or a recovery code")});
}

}  // namespace vuo
