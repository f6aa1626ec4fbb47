#pragma once
// What the alert and webhook tests share: a kit with the job test kinds, rules made through the checked
// road, and the stored alerts, jobs and notifications read back directly.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"
#include "tests/kernel/jobs/job_fixture.h"

namespace vuo::alerttest {

// Every document of the kind (in one organisation when given), oldest first.
std::vector<Document> docs_of(Engine& engine, const std::string& kind,
                              const std::optional<std::string>& org = std::nullopt);
// "notify.webhook" jobs, oldest first.
std::vector<Document> webhook_jobs(Engine& engine);
// The stored document; an empty one (and a test failure) when it is missing.
Document stored(Engine& engine, const std::string& kind, const std::string& id);
// Writes the data of the stored document directly (no checks, hooks or events).
void overwrite(Engine& engine, const std::string& kind, const std::string& id, const Json& data);

// create_doc of an alert rule, which must succeed.
Document make_rule(const Context& ctx, const Json& body);

// "sha256=" and what `openssl dgst -sha256 -hmac <secret>` prints for the bytes: the header a receiver
// recomputes over the raw body.
std::string openssl_signature(const std::string& secret, const std::string& body);

// A loopback port nothing listens on.
std::uint16_t closed_port();

}  // namespace vuo::alerttest
