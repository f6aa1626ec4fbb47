/*
 * Stores a notification for one person and then announces it on the event channel.
 */
#include "modules/notify/notify_user.h"

#include <cstdio>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"

namespace vuo {

static void report_failure(const std::string& user_id, const Error& error) {
    // The line goes out in one write, so that lines from several threads are less likely to mix.
    std::string line = "could not notify " + user_id + ": " + error.message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void notify_user(const Context& ctx, const std::string& user_id, const std::string& level, const std::string& title,
                 const std::string& body, const std::optional<std::string>& link) {
    Engine& engine = *ctx.engine;
    auto user = load_doc(engine, "users", user_id);
    // The outer result tells whether loading worked, the inner one whether the user exists, so the
    // order of these two checks matters.
    if (!user) return report_failure(user_id, user.error());
    if (!*user) return;
    Json data = Json::object();
    data["user"] = user_id;
    data["level"] = level;
    data["title"] = title;
    data["body"] = body;
    data["link"] = link ? Json(*link) : Json(nullptr);
    data["read"] = false;
    auto stored = insert_doc_row(engine, "notifications", (*user)->org, data, std::nullopt);
    if (!stored) return report_failure(user_id, stored.error());
    // Sent only after the row is stored, so whoever receives the event can already find the
    // notification.
    engine.events.send(Event{"notification.created", stored->org, now_text(), Json{{"user", user_id}, {"title", title}}});
}

}  // namespace vuo
