// Building and signing the webhook body of an alert holding 1 KB of event data, beside OpenSSL's one-shot
// HMAC() over the same bytes. Each sample times a batch, so the clock's own cost stays out of it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "modules/notify/webhook.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

// Times two batches in each benchmark iteration: building and signing the webhook body on one
// side, and a bare HMAC-SHA256 over a body built beforehand on the other. Both work from the same
// alert and secret, and each side collects its own samples. The medians of those samples become
// the reported counters, with their ratio showing what building the body and the signature header
// add to the hash.
constexpr int kBatch = 1000;

Document alert_with_1kb_data() {
    Document alert;
    alert.id = "6f1c0f5e-8a0e-4d0b-9a57-3f7b5d7c2a10";
    alert.kind = "alerts";
    alert.org = "0b3c6f0e-2d4f-4a43-9d8e-8c4e1f2a7b65";
    Json data = Json::object();
    // The compact size is measured again before each field, so the loop ends at the first size of
    // 1024 or more: 47 fields give 1015 bytes and the 48th brings it to 1037.
    for (int i = 0; data.dump().size() < 1024; ++i) data["field_" + std::to_string(i)] = "value " + std::to_string(i);
    alert.data = {{"config", "1d9e3b7a-5c2f-4e8b-a6d1-0f4c7b2e9a53"},
                  {"event", "job.failed"},
                  {"level", "error"},
                  {"title", "job.failed"},
                  {"body", "A job failed."},
                  {"data", data},
                  {"status", "new"},
                  {"at", "2026-05-01T09:30:00.000Z"}};
    return alert;
}

void BM_WebhookBodyAndSignatureBesideOneShotHmac(benchmark::State& state) {
    const Document alert = alert_with_1kb_data();
    const std::string org = *alert.org;
    const std::string secret = "k-123-a-webhook-secret";
    // This body is built outside the timing and gives the reference its input. A failure aborts,
    // since timing an error path would give meaningless numbers.
    auto body = webhook_body(alert, org);
    if (!body) std::abort();
    const std::string bytes = *body;

    std::vector<double> ours, reference;
    for (auto _ : state) {
        // Dividing by the batch size turns each sample into seconds for one webhook.
        ours.push_back(seconds_of([&] {
            for (int i = 0; i < kBatch; ++i) {
                auto b = webhook_body(alert, org);
                if (!b) std::abort();
                std::string header = webhook_signature(secret, *b);
                benchmark::DoNotOptimize(header);
            }
        }) / kBatch);
        reference.push_back(seconds_of([&] {
            for (int i = 0; i < kBatch; ++i) {
                // The buffer fits the largest digest OpenSSL supports; SHA-256 fills 32 bytes of
                // it.
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest, &length);
                benchmark::DoNotOptimize(digest);
            }
        }) / kBatch);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes.size());
    // Samples are in seconds, so a batch of 0.002 s is stored as 0.000002 and reported as 2000 ns.
    state.counters["ours_median_ns"] = median(ours) * 1e9;
    state.counters["hmac_median_ns"] = median(reference) * 1e9;
    state.counters["ratio"] = median(ours) / median(reference);
}
// The framework's own time per iteration spans both batches together, so the counters are the
// figures to read.
BENCHMARK(BM_WebhookBodyAndSignatureBesideOneShotHmac)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
