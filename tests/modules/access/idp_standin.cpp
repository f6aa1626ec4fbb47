/*
 * Plays an OpenID Connect provider over a local test server, so that sign-in can be tested with
 * chosen faults. A sign-in passes from discovery to /authorize, which stores a grant under a new
 * code, then to /token, which checks the code against that grant and returns a signed ID token,
 * which the client can verify with /jwks. The switches bend single steps of this path. Tests and
 * requests share the switches, grants and recorded bodies under one mutex.
 */
#include "tests/modules/access/idp_standin.h"

#include <openssl/hmac.h>

#include "kernel/base64.h"
#include "kernel/clock.h"
#include "modules/access/sso.h"
#include "tests/modules/access/jws_sign.h"

namespace vuo::testing {

namespace {

// rsa_other is never published by /jwks, so a signature made with it cannot be verified from the
// key list.
struct Keys {
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    EVP_PKEY* rsa_rotated = EVP_RSA_gen(2048);
    EVP_PKEY* rsa_other = EVP_RSA_gen(2048);
    EVP_PKEY* ec = EVP_EC_gen("P-256");
};

const Keys& keys() {
    static Keys made;
    return made;
}

// Builds the ID token for the chosen algorithm. With other_key the kid still names a published
// key, so a client finds a key and then fails on the signature itself.
std::string signed_token(const IdpSwitches& s, const Json& payload) {
    std::string kid = s.alg == "ES256" ? "e1" : s.rotated ? "k2" : "k1";
    if (s.alg == "RS256") return sign_jws(s.other_key ? keys().rsa_other : s.rotated ? keys().rsa_rotated : keys().rsa, "RS256", kid, payload);
    if (s.alg == "ES256") return sign_jws(keys().ec, "ES256", kid, payload);
    // Algorithms other than RS256 and ES256 are assembled by hand. Only HS256 gets a MAC; any
    // other name leaves the signature empty, so the token ends in a dot.
    Json header{{"alg", s.alg}, {"typ", "JWT"}, {"kid", kid}};
    std::string input = base64url_unpadded(header.dump()) + "." + base64url_unpadded(payload.dump());
    std::string signature;
    if (s.alg == "HS256") {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), "s3", 2, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
        signature.assign(reinterpret_cast<char*>(mac), len);
    }
    return input + "." + base64url_unpadded(signature);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes plus signs and percent escapes. An incomplete or non-hex escape is kept as it stands:
// "%41" gives "A", while "%4" stays "%4".
std::string form_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') out.push_back(' ');
        else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else out.push_back(text[i]);
    }
    return out;
}

// Splits form text in order and keeps repeated names. Empty pieces are dropped and a name without
// an equals sign gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> form_pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        auto end = text.find('&', start);
        std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto eq = piece.find('=');
        if (!piece.empty())
            pairs.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string::npos ? "" : form_decode(piece.substr(eq + 1)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pairs;
}

// The first match wins, and a missing name looks the same as an empty value.
std::string pair_value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& name) {
    for (const auto& [k, v] : pairs)
        if (k == name) return v;
    return "";
}

CannedAnswer json_of(int status, const Json& value) { return json_answer(status, value.dump()); }

}  // namespace

std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    auto hash = query.find('#');
    // Without a fragment, hash is npos and the whole query is used.
    return form_pairs(query.substr(0, hash));
}

std::string query_param(const std::string& target, const std::string& name) { return pair_value(query_pairs(target), name); }

// Making the keys here keeps their generation time out of the first answer that needs them.
IdpStandin::IdpStandin() : server_([this](const SeenRequest& request) { return answer(request); }) { (void)keys(); }

void IdpStandin::set(const IdpSwitches& switches) {
    std::lock_guard<std::mutex> hold(mutex_);
    switches_ = switches;
}

IdpSwitches IdpStandin::switches() {
    std::lock_guard<std::mutex> hold(mutex_);
    return switches_;
}

std::vector<std::string> IdpStandin::token_bodies() {
    std::lock_guard<std::mutex> hold(mutex_);
    return token_bodies_;
}

// The lock is held for the whole answer, because s refers straight into switches_. Nothing called
// from here may use set, switches or token_bodies, which take the same non-recursive mutex.
CannedAnswer IdpStandin::answer(const SeenRequest& request) {
    std::lock_guard<std::mutex> hold(mutex_);
    const IdpSwitches& s = switches_;
    std::string path = request.target.substr(0, request.target.find('?'));
    const std::string base = server_.url();
    if (path == "/.well-known/openid-configuration") {
        Json doc{{"issuer", base}, {"authorization_endpoint", base + "/authorize"},
                 {"token_endpoint", s.discovered_token_url.value_or(base + "/token")}, {"jwks_uri", base + "/jwks"}};
        if (s.userinfo) doc["userinfo_endpoint"] = base + "/userinfo";
        return json_of(s.discovery_status, doc);
    }
    if (path == "/jwks") {
        Json list = Json::array({rsa_jwk(keys().rsa, "k1"), ec_jwk(keys().ec, "e1")});
        // Rotation replaces the RSA key instead of adding one, so a client that cached k1 must
        // fetch the list again to find k2.
        if (s.rotated) list = Json::array({rsa_jwk(keys().rsa_rotated, "k2"), ec_jwk(keys().ec, "e1")});
        return json_of(200, Json{{"keys", list}});
    }
    if (path == "/authorize") {
        std::string code = "code-" + std::to_string(next_code_++);
        // Keeps what /token must later compare or repeat: the nonce, the PKCE challenge and the
        // redirect address.
        grants_[code] = Grant{query_param(request.target, "nonce"), query_param(request.target, "code_challenge"),
                              query_param(request.target, "redirect_uri")};
        std::string back = query_param(request.target, "redirect_uri") + "?code=" + code +
                           "&state=" + query_param(request.target, "state");
        CannedAnswer a = json_answer(303, "");
        a.headers.push_back("Location: " + back);
        return a;
    }
    if (path == "/token") {
        // Recorded before any check, so refused requests are seen by the tests too.
        token_bodies_.push_back(request.body);
        if (s.token_status != 200) return json_of(s.token_status, Json{{"error", "invalid_grant"}});
        auto form = form_pairs(request.body);
        auto grant = grants_.find(pair_value(form, "code"));
        // The end test must come first, as the other conditions read through grant.
        if (grant == grants_.end() || pkce_challenge(pair_value(form, "code_verifier")) != grant->second.challenge ||
            pair_value(form, "redirect_uri") != grant->second.redirect_uri)
            return json_of(400, Json{{"error", "invalid_grant"}});
        // The configured claims go in first, so the protocol claims set below replace any of the
        // same name. Each override falls back to the value a correct provider would send.
        Json payload = s.claims;
        payload["iss"] = s.iss.value_or(base);
        payload["aud"] = s.aud.value_or(pair_value(form, "client_id"));
        payload["iat"] = unix_now();
        payload["exp"] = unix_now() + s.exp_in;
        payload["nonce"] = s.nonce.value_or(grant->second.nonce);
        return json_of(200, Json{{"access_token", "at-" + grant->first}, {"token_type", "Bearer"},
                                 {"id_token", signed_token(s, payload)}});
    }
    if (path == "/userinfo") {
        if (s.userinfo_status != 200) return json_of(s.userinfo_status, Json{{"error", "denied"}});
        Json info = s.claims;
        // A different sub here lets the user info disagree with the ID token, whose claims come
        // from the same switches.
        if (s.userinfo_sub) info["sub"] = *s.userinfo_sub;
        return json_of(200, info);
    }
    return json_of(404, Json{{"error", "not found"}});
}

}  // namespace vuo::testing
