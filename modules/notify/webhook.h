#pragma once
// The alert webhook: the "notify.webhook" job posts a stored alert, signed, to its rule's address.
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

inline constexpr std::uint64_t kWebhookTimeoutSeconds = 10;

// The runner of "notify.webhook": payload {"config", "alert"}, read inside the job's organisation.
// Answers {"status": code} for a 2xx answer; there is no retry.
Result<Json> run_webhook_job(JobContext& job);

// The document of that kind and id when it belongs to the organisation, else not_found
// "The alert or its rule no longer exists."; no permission is checked.
Result<Document> load_org_doc(Engine& engine, const std::string& kind, const std::string& id, const std::string& org);

// The compact request body: alert, at, body, data, event, level, organization, title, in that order.
Result<std::string> webhook_body(const Document& alert, const std::string& org);

// The 32 bytes of HMAC-SHA-256 (RFC 2104) of the message under the key.
std::string hmac_sha256(std::string_view key, std::string_view message);
// The X-Vuo-Signature value: "sha256=" and the HMAC in lower-case hexadecimal.
std::string webhook_signature(std::string_view secret, std::string_view body);

}  // namespace vuo
