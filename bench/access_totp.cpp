// Checking a time code that matches none of the three steps around now, beside the three HMAC-SHA-1 calls
// it is made of, on the same key and counters. Each sample times a batch.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "modules/access/totp.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Checks per sample; both batches are divided by it, giving seconds for one check beside seconds
// for three HMACs.
constexpr int kBatch = 2000;

void BM_CheckTotpMissBesideThreeHmacs(benchmark::State& state) {
    const std::string secret = "12345678901234567890";
    // A fixed time keeps the work the same on each run: 1111111109 / 30 gives step 37037036, with
    // 29 seconds of it gone.
    const std::uint64_t now = 1111111109;
    const std::uint64_t step = now / 30;
    // The last digit is raised until the code is refused. Three steps accept at most three codes,
    // so it gets no further than "000003" and stays a digit.
    std::string miss = "000000";
    while (check_totp(secret, miss, now).accepted) miss[5] = static_cast<char>(miss[5] + 1);

    std::vector<double> ours, reference;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            for (int i = 0; i < kBatch; ++i) {
                auto r = check_totp(secret, miss, now);
                if (r.accepted) std::abort();
                benchmark::DoNotOptimize(r);
            }
        }) / kBatch);
        reference.push_back(seconds_of([&] {
            for (int i = 0; i < kBatch; ++i) {
                for (std::uint64_t s : {step + 1, step, step - 1}) {
                    unsigned char counter[8];
                    // Writes the step as 8 bytes, highest first: 37037036 is 0x023523ec, so the
                    // last four bytes are 02 35 23 ec.
                    for (int b = 7; b >= 0; --b) counter[b] = static_cast<unsigned char>((s >> (8 * (7 - b))) & 0xff);
                    unsigned char mac[EVP_MAX_MD_SIZE];
                    unsigned int len = 0;
                    // The reference stops at the raw digest; cutting it down to six digits and
                    // comparing them is not part of it.
                    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &len);
                    benchmark::DoNotOptimize(mac);
                }
            }
        }) / kBatch);
    }
    report_medians(state, ours, reference, "us", "hmac");
}
BENCHMARK(BM_CheckTotpMissBesideThreeHmacs)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
