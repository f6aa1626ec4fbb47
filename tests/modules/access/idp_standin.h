#pragma once
// A stand-in OpenID Connect provider on a loopback port: discovery, /authorize (303 back with a code and
// the state), /token (checks the PKCE verifier, answers an ID token signed with RSA-2048 or P-256 keys
// made at test start), /userinfo and /jwks, with switches for what it gets wrong.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json.h"
#include "tests/surfaces/cli/loopback_server.h"

namespace vuo::testing {

struct IdpSwitches {
    std::string alg = "RS256";         // "RS256", "ES256", "none" or "HS256"
    bool other_key = false;            // sign with a key the JWKS does not hold, under the usual kid
    bool rotated = false;              // a new RSA key under a new kid, in the JWKS too
    std::optional<std::string> iss;    // else the issuer
    std::optional<std::string> aud;    // else the client id
    std::optional<std::string> nonce;  // else the one the sign-in sent
    std::int64_t exp_in = 300;         // seconds from now
    int discovery_status = 200;
    int token_status = 200;
    int userinfo_status = 200;
    bool userinfo = false;             // discovery names a user-info endpoint
    std::optional<std::string> discovered_token_url;  // in place of the stand-in's own
    Json claims = Json{{"sub", "person-1"}, {"email", "user@example.com"}, {"name", "Una User"}};
    std::optional<std::string> userinfo_sub;  // else the token's
};

class IdpStandin {
public:
    IdpStandin();
    std::string issuer() const { return server_.url(); }
    std::uint16_t port() const { return server_.port(); }
    void set(const IdpSwitches& switches);
    IdpSwitches switches();
    // The form bodies the token endpoint received, in order.
    std::vector<std::string> token_bodies();
    std::vector<SeenRequest> requests() { return server_.requests(); }

private:
    CannedAnswer answer(const SeenRequest& request);
    std::mutex mutex_;
    IdpSwitches switches_;
    struct Grant {
        std::string nonce, challenge, redirect_uri;
    };
    std::map<std::string, Grant> grants_;
    std::vector<std::string> token_bodies_;
    int next_code_ = 1;
    LoopbackServer server_;
};

// The query parameters of a target or address, percent- and plus-decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target);
std::string query_param(const std::string& target, const std::string& name);

}  // namespace vuo::testing
