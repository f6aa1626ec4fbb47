/*
 * Registers the kernel's built-in commands and implements the small ones for starting jobs,
 * linking files and reading the credit balance. The other handlers come from the account, token,
 * job and notification code and are only bound to a name, arguments and permission here. A call
 * reaches its handler with the caller's context and the arguments as JSON, and the handler returns
 * either a JSON reply or an error.
 */
#include "kernel/builtin/commands.h"

#include <algorithm>
#include <cstdint>

#include "kernel/accounts/sign_in.h"
#include "kernel/builtin/kernel_handlers.h"
#include "kernel/builtin/token_commands.h"
#include "kernel/builtin/users.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/ledger.h"
#include "kernel/files/file_link.h"
#include "kernel/jobs/queue.h"
#include "kernel/jobs_view/jobs_view.h"
#include "kernel/string_list.h"

namespace vuo {

namespace {

// The same 300 is written as the argument default of files.link below; change both together.
constexpr std::int64_t kDefaultLinkSeconds = 300;

Result<Json> start_job_command(const Context& ctx, const Json& args) {
    // An absent payload is passed on as JSON null rather than as an empty object, so a job can
    // tell the two apart.
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    auto job = enqueue_job(ctx, arg_text(args, "kind"), arg_text(args, "title"), payload, std::nullopt, false);
    if (!job) return job.error();
    return doc_json(ctx, "jobs", *job);
}

Result<Json> file_link_command(const Context& ctx, const Json& args) {
    std::int64_t ttl = kDefaultLinkSeconds;
    auto it = args.find("ttl_secs");
    // Anything but a whole number that fits in 64 signed bits leaves the default in place.
    // is_number_integer is also true for unsigned values, and one above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the conversion; it gives 300 instead, as does
    // the text "600".
    if (it != args.end() && it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        ttl = it->get<std::int64_t>();
    auto ticket = make_file_link(ctx, arg_text(args, "id"), "dl", ttl, Json::object());
    if (!ticket) return ticket.error();
    // The reported lifetime is held between 10 and 3600 seconds: a request for 5 reports 10 and
    // one for 86400 reports 3600. make_file_link was given the unclamped value, so this range has
    // to agree with the lifetime it gives the ticket.
    return Json{{"path", "/dl/" + *ticket}, {"expires_in", std::clamp<std::int64_t>(ttl, 10, 3600)}};
}

Result<Json> credit_balance_command(const Context& ctx, const Json&) {
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    // credit_balance works on a lock its caller already holds, so the lock is taken here and kept
    // until the reply is built.
    DbLock lock(*ctx.engine->db);
    auto balance = credit_balance(lock, *ctx.actor.org_id);
    if (!balance) return balance.error();
    return Json{{"balance", *balance}};
}

// A null permission or help text means that the command gets none. With no permission set here,
// any check on the caller is up to the handler, as when mark_all_read_command refuses a caller
// without a user id.
Command declare(const char* name, const char* title, CommandHandler handler, std::vector<Field> args = {},
                const char* permission = nullptr, const char* help = nullptr) {
    Command c = new_command(name, title, std::move(handler));
    if (help) c = command_help(std::move(c), help);
    c = command_args(std::move(c), std::move(args));
    if (permission) c = command_permission(std::move(c), permission);
    return c;
}

}  // namespace

void register_builtin_commands(Registry& reg) {
    Command login = declare("auth.login", "Sign in", login_command,
                            {required(email_field("email")), required(secret_field("password")),
                             field_help(text_field("otp"), "One-time code, if two-step sign-in is on")},
                            nullptr, "Returns a token to use as `Authorization: Bearer <token>`.");
    // Signing in has to work before the caller has a token, so this command is marked public. That
    // flag is set on the finished command, which is why it is kept in a variable instead of being
    // passed straight to add_command.
    login.public_ = true;
    add_command(reg, std::move(login));
    add_command(reg, declare("auth.logout", "Sign out", logout_command));
    add_command(reg, declare("auth.whoami", "Who am I", whoami_command));
    add_command(reg, declare("auth.update_profile", "Update my profile", update_profile_command,
                             {text_field("name"), text_field("locale"), text_field("phone"), text_field("title"),
                              file_field("avatar")}));
    add_command(reg, declare("auth.change_password", "Change my password", change_password_command,
                             {required(secret_field("old")), required(secret_field("new"))}));
    add_command(reg, declare("auth.create_token", "Create an access token", create_token_command,
                             {required(text_field("name")), with_default(int_field("days"), 90),
                              field_help(tags_field("perms"), "Limit the token to these permissions, for example sources:read")},
                             nullptr, "Use a token with a short list of permissions for scripts and AI tools."));
    add_command(reg, declare("auth.list_tokens", "List my access tokens", list_tokens_command));
    add_command(reg, declare("auth.revoke_token", "Revoke one of my tokens", revoke_token_command,
                             {required(text_field("id"))}));
    // This sets someone else's password without asking for the old one, so it needs users:write,
    // whereas auth.change_password requires the old password and no permission.
    add_command(reg, declare("auth.admin_reset_password", "Set a user's password", admin_reset_password_command,
                             {required(email_field("email")),
                              field_help(secret_field("new_password"), "Leave out to generate one")},
                             "users:write"));
    add_command(reg, declare("jobs.enqueue", "Start a job", start_job_command,
                             {required(text_field("kind")), text_field("title"), json_field("payload")}, "jobs:write",
                             "See `vuo describe jobs` and the job kinds in the catalog for each kind's payload."));
    // These three arrive as complete commands from the jobs view, with their own arguments and
    // permissions.
    add_command(reg, jobs_counts_command());
    add_command(reg, jobs_bulk_command());
    add_command(reg, job_rerun_command());
    add_command(reg, declare("files.link", "Make a short-lived download link", file_link_command,
                             {required(file_field("id")), with_default(int_field("ttl_secs"), 300)}, "files:read"));
    add_command(reg, declare("credits.balance", "Credits left", credit_balance_command, {}, "credits:read"));
    add_command(reg, declare("notifications.mark_all_read", "Mark all my notifications as read", mark_all_read_command));
}

}  // namespace vuo
