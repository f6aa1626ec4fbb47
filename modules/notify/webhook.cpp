/*
 * Delivers one stored alert to the webhook address of its rule. run_webhook_job takes the ids of
 * the rule and the alert from the job's payload, loads both through load_org_doc within the job's
 * organisation, builds the JSON body and posts it once. The body is signed before it is handed to
 * the request, and the status of the answer decides between success and an error.
 */
#include "modules/notify/webhook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/net/http_client.h"
#include "kernel/random_id.h"

namespace vuo {

namespace {

// Null stands for both a missing field and one that is not text, so the receiver finds the same
// keys in every body.
Json text_or_null(const Document& doc, const char* name) {
    auto it = doc.data.find(name);
    if (it != doc.data.end() && it->is_string()) return *it;
    return nullptr;
}

std::string payload_text(const Document& job, const char* name) {
    auto payload = job.data.find("payload");
    if (payload == job.data.end() || !payload->is_object()) return "";
    auto it = payload->find(name);
    return it != payload->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// A missing document, one without an organisation and one of another organisation all give the
// same not_found, so the caller cannot tell that the id exists elsewhere. A failed load keeps its
// own error.
Result<Document> load_org_doc(Engine& engine, const std::string& kind, const std::string& id, const std::string& org) {
    auto doc = load_doc(engine, kind, id);
    if (!doc) return doc.error();
    if (!*doc || !(*doc)->org || *(*doc)->org != org) return not_found("The alert or its rule no longer exists.");
    return std::move(**doc);
}

Result<std::string> webhook_body(const Document& alert, const std::string& org) {
    Json body = Json::object();
    body["alert"] = alert.id;
    body["at"] = text_or_null(alert, "at");
    body["body"] = text_or_null(alert, "body");
    auto data = alert.data.find("data");
    // Unlike the text fields, `data` is passed on whatever its JSON type.
    body["data"] = data != alert.data.end() ? *data : Json(nullptr);
    body["event"] = text_or_null(alert, "event");
    body["level"] = text_or_null(alert, "level");
    body["organization"] = org;
    body["title"] = text_or_null(alert, "title");
    return encode_json(body);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    // The digest is raw bytes and may contain zeros, so the string is built with the length that
    // HMAC reported and not up to a terminator.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string webhook_signature(std::string_view secret, std::string_view body) {
    return "sha256=" + lower_hex(hmac_sha256(secret, body));
}

Result<Json> run_webhook_job(JobContext& job) {
    if (!job.ctx.actor.org_id) return invalid("this needs an organization");
    const std::string org = *job.ctx.actor.org_id;
    Engine& engine = *job.ctx.engine;
    // The rule is loaded before the alert, so when both are gone the job ends here.
    auto rule = load_org_doc(engine, "alert_configs", payload_text(job.job, "config"), org);
    if (!rule) return rule.error();
    auto alert = load_org_doc(engine, "alerts", payload_text(job.job, "alert"), org);
    if (!alert) return alert.error();
    auto address = doc_str(*rule, "webhook_url");
    if (!address) return invalid("This rule has no webhook address.");
    auto body = webhook_body(*alert, org);
    if (!body) return body.error();

    auto client = http_client_for_url(*address, kWebhookTimeoutSeconds);
    if (!client) return client.error();
    OutboundRequest request;
    request.method = "POST";
    request.url = client->second.url;
    request.headers.emplace_back("Content-Type", "application/json");
    // The signature covers the exact bytes that are sent, so it must be computed before the body
    // is moved into the request below. A rule with a missing or empty secret sends no signature
    // header.
    if (auto secret = doc_str(*rule, "webhook_secret"); secret && !secret->empty())
        request.headers.emplace_back("X-Vuo-Signature", webhook_signature(*secret, *body));
    request.body = std::move(*body);
    // The answer's body is never looked at; its status is all that counts.
    request.body_limit = 0;
    auto answer = client->first.send(request);
    if (!answer) return unavailable("The webhook could not be reached. Check the address and try again.");
    // A 204 gives {"status": 204}, while an answer of 301 or 500 ends the job with an error that
    // names the code.
    if (answer->status < 200 || answer->status > 299)
        return unavailable("The webhook answered with status " + std::to_string(answer->status) + ".");
    return Json{{"status", answer->status}};
}

}  // namespace vuo
