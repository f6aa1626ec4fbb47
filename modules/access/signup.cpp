/*
 * Creates an organization and its owner from one public request and answers with a session. The
 * signup handler checks every input before the first write, lets signup_organization_data choose a
 * free slug and an optional plan, then stores the organization, because the user row needs its id.
 * If the user cannot be created, the organization row is deleted again. The event and the sign-in
 * come last, once both rows exist.
 */
#include "modules/access/signup.h"

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/user_account.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "modules/access/shared.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// The highest number tried as a slug suffix; after it a random suffix is used, so the search ends.
constexpr int kLastSlugNumber = 1000;

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One "-" per character that is not an ASCII letter or digit, then runs of dashes as one, none at the ends.
std::string slug_base(const std::string& name) {
    // Lowering touches ASCII only, so "Café & Co" keeps its é, which then counts as a separator:
    // the result is "caf-co".
    std::string lowered = ascii_lower(name);
    std::string out;
    bool dash = false;
    std::size_t pos = 0;
    while (pos < lowered.size()) {
        std::size_t at = pos;
        auto cp = next_code_point(lowered, pos);
        if (!cp) pos = at + 1;  // a stray byte counts as one character
        if (cp && ascii_alnum(*cp)) {
            // A dash is written only when another letter or digit follows, so leading and trailing
            // separators leave nothing behind.
            if (dash && !out.empty()) out += '-';
            out += static_cast<char>(*cp);
            dash = false;
        } else {
            dash = true;
        }
    }
    return out.empty() ? "workspace" : out;
}

Result<bool> slug_taken(Engine& engine, const std::string& slug) {
    auto found = find_docs_by_field(engine, "organizations", "slug", Json(slug), 1);
    if (!found) return found.error();
    return !found->empty();
}

Command signup_command() {
    Command c = new_command("access.signup", "Create an account", signup);
    c = command_help(std::move(c),
                     "Creates a new organization and its first owner, then signs the owner in. Only works when the "
                     "operator turned sign-up on.");
    c = command_args(std::move(c), {
        required(field_help(email_field("email"), "Your email address")),
        required(field_help(text_field("name"), "Your name")),
        required(field_help(secret_field("password"), "Choose a password with at least 10 characters")),
        required(field_help(text_field("organization"), "The name of your organization")),
    });
    c.public_ = true;
    return c;
}

}  // namespace

Result<Json> signup_organization_data(Engine& engine, const std::string& name) {
    const std::string base = slug_base(name);
    std::optional<std::string> slug;
    // For the base "acme" this tries "acme", "acme-2", "acme-3" and so on up to "acme-1000". A
    // failed lookup ends the sign-up instead of counting as free.
    for (int n = 1; n <= kLastSlugNumber && !slug; ++n) {
        std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        auto taken = slug_taken(engine, candidate);
        if (!taken) return taken.error();
        if (!*taken) slug = std::move(candidate);
    }
    Json data{{"name", name}, {"slug", slug.value_or(base + "-" + random_uuid_hex())}};
    // The plan is set only when a plan of that name exists; otherwise the key stays out of the
    // data.
    auto free = find_docs_by_field(engine, "plans", "name", Json("free"), 1);
    if (!free) return free.error();
    if (!free->empty()) data["plan"] = "free";
    return data;
}

Result<Json> signup(const Context& ctx, const Json& args) {
    if (!ctx.engine->config.allow_signup) return forbidden("sign-up is turned off");
    auto name = required_text("your name", arg_text(args, "name"));
    if (!name) return name.error();
    auto org_name = required_text("the name of your organization", arg_text(args, "organization"));
    if (!org_name) return org_name.error();
    const std::string password = arg_text(args, "password");
    // Counts characters, not bytes: ten é pass although they take twenty bytes. The password is
    // not trimmed, so spaces count.
    if (code_point_length(password) < 10) return invalid("the password must have at least 10 characters");
    // The same trimming and lowering as in single sign-on, so both look up an address in one form.
    const std::string email = ascii_lower(trim_white(arg_text(args, "email")));

    // One answer for an address found now and for one taken while this request was running.
    const Error unusable = conflict("this email cannot be used");
    auto taken = find_docs_by_field(*ctx.engine, "users", "email", Json(email), 1);
    if (!taken) return taken.error();
    if (!taken->empty()) return unusable;

    // The visitor has no account yet, so the organization is created under the system context.
    Context sys = system_context(ctx.engine);
    auto data = signup_organization_data(*ctx.engine, *org_name);
    if (!data) return data.error();
    auto org = create_doc(sys, "organizations", std::move(*data));
    if (!org) return org.error();

    auto user = create_user_account(ctx.engine, org->id, email, *name, {"owner"}, password);
    if (!user) {
        // Another sign-up may have taken the address meanwhile; the empty organisation goes again.
        (void)delete_doc_row(*ctx.engine, org->id);
        if (user.error().kind == ErrorKind::conflict) return unusable;
        return user.error();
    }
    emit_event(ctx, "access.signed_up", Json{{"user", user->id}});
    return sign_in_user(ctx, *user);
}

void register_signup(Registry& reg) { add_command(reg, signup_command()); }

}  // namespace vuo
