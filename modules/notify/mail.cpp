/*
 * Stores an e-mail as an outbox row and hands it to a sender thread, which delivers it by SMTP or
 * webhook and writes the outcome back on the row. queue_mail stores the row before it starts the
 * sender, because the sender reports by the row's id. The row's status carries the state between
 * the functions: "queued" becomes "sent" or "failed" in send_outbox_message. resend_stale_mail
 * collects rows still "queued" after five minutes and passes them through the same function.
 */
#include "modules/notify/mail.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/db/field_set.h"
#include "kernel/engine/mail_senders.h"
#include "kernel/net/http_client.h"
#include "kernel/url.h"
#include "modules/notify/mail_settings.h"
#include "modules/notify/smtp.h"

namespace vuo {

namespace {

constexpr std::uint64_t kWebhookTimeoutSeconds = 8;
constexpr auto kStaleAfter = std::chrono::seconds(300);  // a send ends in 8 s and an exit waits 30 s
constexpr auto kTooOldToSend = std::chrono::seconds(86400);

// Oldest first and at most 100 rows, so a longer backlog takes several calls. `at` is compared as
// text, which needs times written so that they sort in time order. A row without `at` is not
// picked, since a comparison with NULL is not true in SQL.
const char* const kStaleMailStatement =
    "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE kind = 'outbox' AND "
    "json_extract(data, '$.status') = 'queued' AND json_extract(data, '$.at') <= ?1 ORDER BY "
    "json_extract(data, '$.at') LIMIT 100";

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// Returns nothing on success, otherwise the failure text that send_outbox_message stores as the
// row's `error`. An answer of 204 counts as accepted, one of 302 as a failure.
std::optional<std::string> send_to_webhook(const std::string& address, const Json& message) {
    auto client = http_client(kWebhookTimeoutSeconds);
    if (!client) return client.error().message;
    auto url = parse_url(address);
    if (!url) return "VUO_MAIL_WEBHOOK is not a valid web address";
    OutboundRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers = {{"Content-Type", "application/json"}};
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw here, on the sender thread.
    request.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.on_body = [](std::string_view) { return true; };  // the answer's body is not read
    auto answer = client->send(request);
    if (!answer) return answer.error().message;
    if (answer->status < 200 || answer->status > 299) return "the mail service did not accept the message";
    return std::nullopt;
}

// Rebuilds the message in the shape queue_mail gives a fresh delivery. A missing field becomes
// empty text; send_smtp_mail then refuses an empty `to`, and the row ends as "failed".
Json message_of(const Document& doc) {
    auto text = [&](const char* name) { return doc_str(doc, name).value_or(""); };
    return Json{{"to", text("to")}, {"subject", text("subject")}, {"body", text("body")}};
}

}  // namespace

Result<Document> queue_mail(const Context& ctx, const std::optional<std::string>& org, const std::string& to,
                            const std::string& subject, const std::string& body, bool admin_only) {
    auto webhook = mail_setting("VUO_MAIL_WEBHOOK");
    auto smtp = mail_setting("VUO_SMTP_URL");
    bool configured = webhook || smtp;
    Json data{{"to", to},
              {"subject", subject},
              {"body", body},
              {"status", configured ? "queued" : "recorded"},
              {"at", now_text()}};
    if (admin_only) data["admin_only"] = true;
    auto doc = insert_doc_row(*ctx.engine, "outbox", org, data, ctx.actor.user_id);
    if (!doc) return doc.error();
    if (!configured) return doc;

    // The delivery owns its texts and addresses, because the sender may still run when this call
    // has returned and its reference arguments are gone. The returned document says "queued" even
    // if the message has been sent by then.
    MailDelivery delivery{doc->id, smtp, webhook, Json{{"to", to}, {"subject", subject}, {"body", body}}, ctx.engine};
    start_mail_sender(ctx.engine, [delivery = std::move(delivery)]() mutable { send_outbox_message(std::move(delivery)); });
    return doc;
}

void send_outbox_message(MailDelivery delivery) {
    std::optional<std::string> failure;
    if (delivery.smtp_url)
        failure = send_smtp_mail(*delivery.smtp_url, delivery.message);
    else if (delivery.webhook_url)
        failure = send_to_webhook(*delivery.webhook_url, delivery.message);
    else
        return;
    // One statement on the row as it is now: a message deleted meanwhile stays deleted, and the other
    // fields are kept. A failed write leaves the message "queued".
    (void)set_doc_fields(*delivery.engine->db, "outbox", delivery.id,
                         {{"status", failure ? "failed" : "sent"}, {"error", failure ? Json(*failure) : Json(nullptr)}});
}

void resend_stale_mail(const EngineHandle& engine) {
    auto webhook = mail_setting("VUO_MAIL_WEBHOOK");
    auto smtp = mail_setting("VUO_SMTP_URL");
    // With no way to send, queued rows stay untouched, even those over a day old, until a call
    // finds a setting.
    if (!webhook && !smtp) return;
    auto now = std::chrono::system_clock::now();
    auto rows = db_query_docs(*engine->db, kStaleMailStatement, {time_text(now - kStaleAfter)});
    if (!rows) {
        print_line("could not look for mail left queued: " + rows.error().message);
        return;
    }
    // At 12:00:00 the query has picked rows with `at` up to 11:55:00; those from before 12:00:00
    // on the previous day are failed below, the others are sent.
    const std::string too_old = time_text(now - kTooOldToSend);
    std::vector<MailDelivery> deliveries;
    for (const auto& doc : *rows) {
        if (doc_str(doc, "at").value_or("") < too_old) {
            // A day-old reset or invitation link must not go out now.
            (void)set_doc_fields(*engine->db, "outbox", doc.id,
                                 {{"status", "failed"}, {"error", "the program stopped before this message was sent"}},
                                 {{"status", "queued"}});
            continue;
        }
        deliveries.push_back(MailDelivery{doc.id, smtp, webhook, message_of(doc), engine});
    }
    if (deliveries.empty()) return;
    // One sender works through the whole batch in order, so a slow message delays the ones after
    // it.
    start_mail_sender(engine, [deliveries = std::move(deliveries)]() mutable {
        for (auto& delivery : deliveries) send_outbox_message(std::move(delivery));
    });
}

}  // namespace vuo
