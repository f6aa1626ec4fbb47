/*
 * Lets a person who forgot their password choose a new one through a mailed link. forgot_password
 * counts the request, replaces any earlier link and queues the mail; reset_password takes the link
 * and updates the user. The two meet only in the key-value store, where one key maps a token's
 * hash to the user id and another maps the user id to the hash of the newest token. The token
 * itself is not put in that store; it leaves in the mail.
 */
#include "modules/access/reset.h"

#include "kernel/accounts/secrets.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "modules/access/mail_text.h"
#include "modules/access/shared.h"
#include "modules/notify/mail.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Serves both as the life of a link and as the window in which mails are counted. The mail text
// says one hour, so the two must change together.
constexpr std::int64_t kResetSeconds = 3600;
constexpr std::int64_t kMailsPerWindow = 5;

const char* const kLinkPrefix = "access:reset:";
const char* const kLatestPrefix = "access:reset-latest:";
const char* const kRatePrefix = "access:rate:reset:";

Json sent() { return Json{{"sent", true}}; }

std::string reset_mail_body(const std::string& name, const std::string& link) {
    return "Hello " + name + ",\n\nSomeone asked to reset the password of your Vuo Zurur account.\n\n"
           "Open this link to choose a new password:\n" + link +
           "\n\nThe link works once and expires in one hour. If you did not ask for this, you can ignore this "
           "message and your password stays as it is.";
}

Command forgot_command() {
    Command c = new_command("access.forgot_password", "Forgot password", forgot_password);
    c = command_help(std::move(c),
                     "Emails a link for choosing a new password. The answer is the same whether or not the email has an account.");
    c = command_args(std::move(c), {required(field_help(email_field("email"), "The email address of your account"))});
    // Open to callers who are not signed in, as they cannot sign in without the password.
    c.public_ = true;
    return c;
}

Command reset_command() {
    Command c = new_command("access.reset_password", "Choose a new password", reset_password);
    c = command_help(std::move(c), "Sets a new password with the code from the emailed link. The link works once.");
    c = command_args(std::move(c), {
        required(field_help(secret_field("token"), "The code in the link we emailed you")),
        required(field_help(secret_field("new_password"), "At least 10 characters")),
    });
    c.public_ = true;
    return c;
}

}  // namespace

Result<Json> forgot_password(const Context& ctx, const Json& args) {
    Engine& engine = *ctx.engine;
    Db& db = *engine.db;
    // The address arrives trimmed and lower-cased by the argument check, so every spelling counts alike.
    const std::string address = arg_text(args, "email");
    // Counts before the account lookup, so unknown addresses are counted like known ones. The
    // address is hashed to form the key.
    auto count = put_kv_marker(db, kRatePrefix + sha256_hex(address), unix_now(), kResetSeconds);
    if (!count) return count.error();
    // Requests 1 to 5 go on; the sixth within the window gets the usual answer, but no mail, and
    // the earlier link stays valid.
    if (*count > kMailsPerWindow) return sent();

    auto user = find_one_by_field(engine, "users", "email", Json(address));
    if (!user) return user.error();
    // An unknown or inactive account gets the same answer as a successful request, so the answer
    // does not tell whether the address is in use.
    if (!*user || doc_str(**user, "status") != "active") return sent();
    const Document& person = **user;

    auto latest = kv_get(db, kLatestPrefix + person.id);
    if (!latest) return latest.error();
    // The newest hash leads to the earlier link, which is deleted before a new one is written, so
    // that two links do not work side by side.
    if (*latest) {
        if (auto r = kv_delete(db, kLinkPrefix + **latest); !r) return r.error();
    }
    std::string token = new_token();
    std::string hash = sha256_hex(token);
    // Both entries get the same life, so the pointer to the newest link lasts at least as long as
    // the link it names.
    if (auto r = kv_set(db, kLinkPrefix + hash, person.id, kResetSeconds); !r) return r.error();
    if (auto r = kv_set(db, kLatestPrefix + person.id, hash, kResetSeconds); !r) return r.error();

    auto name = doc_str(person, "name");
    std::string body = reset_mail_body(name.value_or("there"), mailed_link(engine.config.public_url, "reset", token));
    auto queued = queue_mail(ctx, person.org, address, "Reset your Vuo Zurur password", body, true);
    if (!queued) return queued.error();
    return sent();
}

Result<Json> reset_password(const Context& ctx, const Json& args) {
    const std::string password = arg_text(args, "new_password");
    // Before the link is taken, so a short password does not spend it.
    if (code_point_length(password) < 10) return invalid("the password must have at least 10 characters");
    const Error spent = invalid("this link has expired or was already used");
    // Taking the link deletes it, so whatever fails after this point leaves it spent and the
    // person has to ask for a new one.
    auto user_id = take_kv_valid(ctx, kLinkPrefix + sha256_hex(arg_text(args, "token")));
    if (!user_id) return user_id.error();
    if (!*user_id) return spent;

    auto user = load_doc(*ctx.engine, "users", **user_id);
    if (!user) return user.error();
    // An account deleted or deactivated since the mail was sent gets the same message as a used
    // link.
    if (!*user || doc_str(**user, "status") != "active") return spent;
    const Document& person = **user;
    // The caller is not signed in, so the update runs as the system, within the person's
    // organisation if they have one.
    Context for_person = person.org ? system_for(ctx, person.org, person.id) : Context{system_actor(), ctx.engine};
    // The users rules hash the password and end every session of the person.
    auto changed = update_doc(for_person, "users", person.id, Json{{"password", password}});
    if (!changed) return changed.error();
    return Json{{"changed", true}};
}

void register_password_reset(Registry& reg) {
    add_command(reg, forgot_command());
    add_command(reg, reset_command());
}

}  // namespace vuo
