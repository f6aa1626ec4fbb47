// Verifying an ID token with keys already parsed (split, base64url, JSON, key choice, signature, claims) for
// RS256 with RSA-2048 and for ES256, each beside EVP_DigestVerify alone on the same key and input; and, for
// information, a whole single sign-on finish against a loopback provider.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/measure.h"
#include "kernel/accounts/user_account.h"
#include "kernel/clock.h"
#include "kernel/engine/create.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/testkit/testkit.h"
#include "modules/access/id_token.h"
#include "tests/modules/access/jws_sign.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Verifications per timed sample. Each sample is divided by 200, so the stored value is the mean
// seconds of one check, and both sides must use the same count to stay comparable.
constexpr int kBatch = 200;

// Everything one run needs, prepared before the clock starts so that the timed loops do nothing
// but verify.
struct Signed {
    std::vector<SigningKey> keys;
    std::string token;
    IdTokenRules rules;
    // `input` is the signed part of the token, "header.payload", and `der_signature` is a
    // signature over it in the form EVP_DigestVerify takes. Both feed only the reference side.
    std::string input, der_signature;
};

// Builds a key set holding the one key as "k1", signs a payload that satisfies every rule set
// here, and keeps the pieces for the bare OpenSSL check. `alg` has to fit the type of `key`; any
// value but "RS256" is treated as an elliptic-curve key.
Signed signed_with(EVP_PKEY* key, const std::string& alg) {
    Json jwks{{"keys", Json::array({alg == "RS256" ? testing::rsa_jwk(key, "k1") : testing::ec_jwk(key, "k1")})}};
    Signed s;
    s.keys = parse_jwks(jwks);
    // The time in the rules is read once, here, while the token expires 3600 seconds later.
    // However long the run lasts, the check therefore sees the same moment.
    s.rules = IdTokenRules{"https://idp.example.com", "vuo-test", "vuo_nonce", unix_now()};
    Json payload{{"iss", s.rules.issuer}, {"aud", s.rules.client_id}, {"sub", "person-1"}, {"email", "user@example.com"},
                 {"exp", unix_now() + 3600}, {"iat", unix_now()}, {"nonce", s.rules.nonce}};
    s.token = testing::sign_jws(key, alg, "k1", payload);
    // Cuts at the last dot: "h.p.s" becomes "h.p", the exact bytes the signature covers.
    s.input = s.token.substr(0, s.token.rfind('.'));
    // An ES256 token carries its signature as two raw numbers side by side, which EVP_DigestVerify
    // does not accept, so the same input is signed again in DER. For RS256 the bytes inside the
    // token are already in the right form and replace this value on the next line.
    s.der_signature = testing::digest_sign(key, s.input);
    if (alg == "RS256") s.der_signature = *decode_base64url_unpadded(s.token.substr(s.token.rfind('.') + 1));
    return s;
}

void verify_beside_openssl(benchmark::State& state, EVP_PKEY* key, const std::string& alg) {
    Signed s = signed_with(key, alg);
    // One untimed check first: exactly one key must have been parsed, since keys[0] is used below,
    // and the token must be accepted, or the loops would time the path of a refusal.
    if (s.keys.size() != 1 || !verify_id_token(s.token, s.keys, s.rules).payload) std::abort();
    // Borrowed from `s.keys`, which lives to the end of the function; it must not be freed here.
    EVP_PKEY* public_key = s.keys[0].key.get();
    std::vector<double> ours, reference;
    for (auto _ : state) {
        // Our batch and the reference batch alternate within each iteration, so a slow spell of
        // the machine falls on both rather than on one.
        ours.push_back(seconds_of([&] {
            for (int i = 0; i < kBatch; ++i) {
                auto check = verify_id_token(s.token, s.keys, s.rules);
                if (!check.payload) std::abort();
                benchmark::DoNotOptimize(check);
            }
        }) / kBatch);
        reference.push_back(seconds_of([&] {
            for (int i = 0; i < kBatch; ++i) {
                // A new context for each check, so the reference includes its allocation and
                // set-up. SHA-256 serves both algorithms, and with no further parameters an RSA
                // key is checked with PKCS#1 v1.5 padding, which is what RS256 means.
                EVP_MD_CTX* md = EVP_MD_CTX_new();
                EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, public_key);
                int ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(s.der_signature.data()),
                                          s.der_signature.size(), reinterpret_cast<const unsigned char*>(s.input.data()),
                                          s.input.size());
                EVP_MD_CTX_free(md);
                // Only 1 means the signature matches; 0 is a mismatch and a negative value an
                // error, so testing for non-zero would not do.
                if (ok != 1) std::abort();
            }
        }) / kBatch);
    }
    report_medians(state, ours, reference, "us", "digest_verify");
}

void BM_IdTokenRs256BesideDigestVerify(benchmark::State& state) {
    // Static, so the slow key generation happens on the first call only, outside the timed loop,
    // and later calls reuse the key.
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    verify_beside_openssl(state, key, "RS256");
}
BENCHMARK(BM_IdTokenRs256BesideDigestVerify)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_IdTokenEs256BesideDigestVerify(benchmark::State& state) {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    verify_beside_openssl(state, key, "ES256");
}
BENCHMARK(BM_IdTokenEs256BesideDigestVerify)->Iterations(30)->Unit(benchmark::kMillisecond);

// The provider: discovery, keys and a token endpoint that signs for the nonce of the latest start.
struct LoopbackProvider {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> base = std::make_shared<std::string>();
    std::shared_ptr<std::string> nonce = std::make_shared<std::string>();
    // Members are initialised in the order they are declared, so `peer` has to stay below the four
    // it captures. The handler holds its own copies of the shared pointers and sees later changes
    // to the texts they point to.
    FakePeer peer = serve_fake_peer([key = key, mutex = mutex, base = base, nonce = nonce](const RecordedRequest& r) {
        std::lock_guard<std::mutex> hold(*mutex);
        const std::string& b = *base;
        Json answer;
        // Matches by prefix, so any well-known path gets the discovery answer. Whatever is neither
        // that nor "/jwks" is answered as the token endpoint.
        if (r.path.rfind("/.well-known/", 0) == 0)
            answer = Json{{"issuer", b}, {"authorization_endpoint", b + "/authorize"}, {"token_endpoint", b + "/token"},
                          {"jwks_uri", b + "/jwks"}};
        else if (r.path == "/jwks")
            answer = Json{{"keys", Json::array({testing::rsa_jwk(key, "k1")})}};
        else
            answer = Json{{"access_token", "at"},
                          {"id_token", testing::sign_jws(key, "RS256", "k1",
                                                         Json{{"iss", b}, {"aud", "vuo-test"}, {"sub", "p"},
                                                              {"email", "user@example.com"}, {"exp", unix_now() + 300},
                                                              {"nonce", *nonce}})}};
        return FakeResponse{"application/json", answer.dump(), 200};
    });
    // The address is known only once the peer is serving, so it is filled in afterwards. It must
    // be set before the first request, because discovery and the token's issuer are both built
    // from it.
    LoopbackProvider() {
        std::lock_guard<std::mutex> hold(*mutex);
        *base = peer.base;
    }
};

void BM_SsoFinishAgainstLoopbackProvider(benchmark::State& state) {
    LoopbackProvider provider;
    TestKit kit = start_test_kit();
    // The issuer is the peer's own address and the client id is "vuo-test", the same two values
    // the peer puts into "iss" and "aud".
    auto made = create_doc(kit_admin_context(kit), "identity_providers",
                           Json{{"name", "Corp"}, {"issuer", provider.peer.base}, {"client_id", "vuo-test"}});
    // The account has the email address that the peer's ID token claims.
    if (!made || !create_user_account(kit.engine, kit.org, "user@example.com", "Una", {"editor"}, "ten-chars-ok-1"))
        std::abort();
    Context anonymous{Actor{}, kit.engine};
    std::vector<double> finishes;
    for (auto _ : state) {
        // Every pass needs its own start, since the finish uses the state, nonce and binding it
        // hands out. The start is left out of `finishes` but counts in the time the benchmark
        // library prints.
        auto started = execute_command(anonymous, "access.sso_start", Json{{"provider", made->id}});
        if (!started) std::abort();
        std::string url = (*started)["url"];
        // Reads one query value: for "&nonce=abc&x=1" it skips the 7 characters of "&nonce=" and
        // stops at the next "&", giving "abc"; a last parameter runs to the end of the text. The
        // parameter must be present and not come first, as the search needs the "&" before it. The
        // value is not percent-decoded.
        auto value_of = [&](const std::string& name) {
            auto at = url.find("&" + name + "=") + name.size() + 2;
            return url.substr(at, url.find('&', at) - at);
        };
        {
            // Must happen before the finish: the peer signs whatever nonce is stored when the
            // token is asked for.
            std::lock_guard<std::mutex> hold(*provider.mutex);
            *provider.nonce = value_of("nonce");
        }
        Json args{{"code", "c"}, {"state", value_of("state")}, {"binding", (*started)["binding"]}};
        finishes.push_back(seconds_of([&] {
            auto finished = execute_command(anonymous, "access.sso_finish", args);
            if (!finished) std::abort();
            benchmark::DoNotOptimize(finished);
        }));
    }
    // Seconds to milliseconds. This median covers the finish alone and is the figure to read.
    state.counters["finish_median_ms"] = median(finishes) * 1e3;
}
BENCHMARK(BM_SsoFinishAgainstLoopbackProvider)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
