/*
 * Invites people by email and turns an accepted invitation into an account. Creating one runs
 * invite_person, which checks the request and fills in the expiry and the token's hash, and then
 * invitation_created, which mails the link. The row holds only the hash, so the plain token exists
 * just long enough to be mailed and comes back only in the link that accept_invitation looks up.
 * An invitation starts as pending; revoke, resend, accept and the regular expiry run work on its
 * status, and resending can return an expired one to pending.
 */
#include "modules/access/invitations.h"

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/user_account.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/db/field_set.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/engine/write.h"
#include "kernel/string_list.h"
#include "kernel/text.h"
#include "modules/access/mail_text.h"
#include "modules/access/shared.h"
#include "modules/notify/mail.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

constexpr std::size_t kMaxNoteChars = 1000;

// The link of a new invitation is made with its row, so the row and the create answer carry its hash from
// the start; the token itself stays on this thread only until the after-create hook mails it.
struct PendingLink {
    // Ties the token to one row, so that the after-create hook does not mail a token left behind
    // by another create on this thread.
    std::string invitation_id;
    std::string token;
};
thread_local std::optional<PendingLink> pending_link;

// An absent field reads as "", so the status tests below treat a row without a status as not
// pending.
std::string text_member(const Document& doc, const char* name) { return doc_str(doc, name).value_or(""); }

// Only builds and queues the message: the caller must already have stored the hash of this token,
// or the link in the mail would match no row. The expiry date is taken from the document passed
// in, so that copy has to be up to date.
Result<void> mail_invitation(const Context& ctx, const Document& invitation, const std::string& token) {
    Engine& engine = *ctx.engine;
    auto org_name = doc_name(engine, "organizations", invitation.org);
    if (!org_name) return org_name.error();
    auto inviter_name = doc_name(engine, "users", doc_str(invitation, "invited_by"));
    if (!inviter_name) return inviter_name.error();
    // Names that are missing or blank fall back to neutral words; only a failed load stops the
    // mail.
    const std::string org = org_name->value_or("Vuo Zurur");
    const std::string inviter = inviter_name->value_or("An administrator");

    std::string note;
    auto message = doc_str(invitation, "message");
    // A form left empty sends an empty note; that is no note at all.
    if (message && !is_blank(*message)) note = "\n" + inviter + " wrote:\n" + *message + "\n";

    const std::string expires = text_member(invitation, "expires_at");
    // If the stored time cannot be turned into a long date, the mail shows it as it stands.
    const std::string date = long_date(expires).value_or(expires);
    const std::string subject = "You are invited to join " + org + " on Vuo Zurur";
    const std::string body = "Hello,\n\n" + inviter + " invited you to join " + org + " on Vuo Zurur.\n" + note +
                             "\nOpen this link to choose your password and get started:\n" +
                             mailed_link(engine.config.public_url, "accept", token) +
                             "\n\nThe link works once and expires on " + date +
                             ". If you were not expecting this, you can ignore this message.";
    auto queued = queue_mail(ctx, invitation.org, text_member(invitation, "email"), subject, body, true);
    if (!queued) return queued.error();
    return {};
}

Resource invitations_resource() {
    Resource r = new_resource("invitations", "invitation", "Invitations");
    r = resource_group(std::move(r), "access");
    r = resource_title_field(std::move(r), "email");
    r = resource_help(std::move(r),
                      "People you invited to join your organization. Each one gets an email with a link that works once.");
    // The fields marked read-only are filled by this code: invite_person sets the hash, the expiry
    // and the inviter, and the status starts at its default and moves through the functions below.
    r = resource_fields(std::move(r), {
        field_help(searched(listed(required(email_field("email")))), "Where to send the invitation"),
        field_help(with_default(listed(tags_field("roles")), Json::array({"viewer"})),
                   "What the person may do, for example viewer, editor or owner"),
        field_help(long_field("message"), "A short note that appears in the email"),
        read_only(secret_field("token_hash")),
        with_default(read_only(listed(enum_field("status", {"pending", "accepted", "revoked", "expired"}))),
                     "pending"),
        field_help(read_only(listed(time_field("expires_at"))), "After this time the link no longer works"),
        field_help(read_only(ref_field("invited_by", "users")), "Who sent the invitation"),
    });
    Action revoke = action_help(new_action("revoke", "Cancel invitation", revoke_invitation),
                                "Stops the link from working. Only a waiting invitation can be cancelled.");
    Action resend = action_help(new_action("resend", "Send again", resend_invitation),
                                "Emails a new link that works for another 7 days. The old link stops working.");
    // Both actions ask for the same permission that invite_person requires for creating an
    // invitation.
    r = resource_actions(std::move(r), {action_permission(std::move(revoke), "users:write"),
                                        action_permission(std::move(resend), "users:write")});
    r = on_before_create(std::move(r), invite_person);
    r = on_before_update(std::move(r), invitation_unchangeable);
    return on_after_create(std::move(r), invitation_created);
}

Command accept_command() {
    Command c = new_command("access.accept_invitation", "Accept an invitation", accept_invitation);
    c = command_help(std::move(c), "Creates your account from the link in the invitation email and signs you in.");
    c = command_args(std::move(c), {
        required(field_help(secret_field("token"), "The code in the invitation link")),
        required(field_help(text_field("name"), "Your name")),
        required(field_help(secret_field("password"), "Choose a password with at least 10 characters")),
    });
    // The person accepting has no account to sign in with yet; what admits them is the token,
    // which accept_invitation checks by its hash.
    c.public_ = true;
    return c;
}

}  // namespace

// Tells whether any of the named roles carries superadmin, by its name or by the flag on its
// document. The loop does not stop at the first such role, so an unknown name later in the list is
// still reported as invalid.
Result<bool> roles_grant_superadmin(const Context& ctx, const std::optional<std::string>& org,
                                    const std::vector<std::string>& roles) {
    // Roles are read as the system, so the answer does not depend on what the caller may see;
    // without an organization the context carries none.
    Context sys = org ? system_for(ctx, org, std::nullopt) : Context{system_actor(), ctx.engine};
    bool grants = false;
    for (const auto& name : roles) {
        auto role = find_first_doc(sys, "roles", "name", name);
        if (!role) return role.error();
        if (!*role) return invalid("there is no role named \"" + name + "\"");
        if (name == "superadmin" || doc_bool(**role, "superadmin").value_or(false)) grants = true;
    }
    return grants;
}

bool is_ordinary_role(const Context& ctx, const std::optional<std::string>& org, const std::string& role) {
    if (role == "superadmin") return false;
    auto grants = roles_grant_superadmin(ctx, org, {role});
    return !(grants && *grants);
}

// Has three outcomes: an error when loading fails, an empty optional when there is no id, no
// document or only a blank name, and otherwise the name. Callers put their own fallback in place
// of the empty one.
Result<std::optional<std::string>> doc_name(Engine& engine, const std::string& kind,
                                            const std::optional<std::string>& id) {
    if (!id) return std::optional<std::string>{};
    auto doc = load_doc(engine, kind, *id);
    if (!doc) return doc.error();
    if (!*doc) return std::optional<std::string>{};
    auto name = doc_str(**doc, "name");
    if (!name || is_blank(*name)) return std::optional<std::string>{};
    return name;
}

std::string invitation_expiry() { return time_text_of_millis(wall_millis() + kInvitationSeconds * 1000); }

Result<void> invite_person(const Context& ctx, NewDoc& doc) {
    if (auto r = require_permission(ctx, "users:write"); !r) return r;
    // The code below reads and writes members by name, which would throw on data that is not an
    // object.
    if (!doc.data.is_object()) doc.data = Json::object();
    auto roles = json_string_list(doc.data.value("roles", Json()));
    if (roles.empty()) return invalid("choose at least one role for the new person");
    auto grants = roles_grant_superadmin(ctx, doc.org, roles);
    if (!grants) return grants.error();
    // Without this test, someone holding only users:write could hand out more power than they
    // have. accept_invitation looks at the inviter again, as their rights may have changed by
    // then.
    if (*grants && !is_administrator(ctx.actor))
        return forbidden("only a system administrator can invite someone as a system administrator");

    auto email = doc.data.value("email", Json());
    // One match is enough to refuse, hence the limit of 1. A value that is not a string is looked
    // up as empty text.
    auto taken = find_docs_by_field(*ctx.engine, "users", "email", email.is_string() ? email : Json(""), 1);
    if (!taken) return taken.error();
    if (!taken->empty()) return conflict("someone with this email already has an account");

    // The length is counted in code points, not bytes, so 1000 accented letters still fit although
    // they take 2000 bytes in UTF-8.
    auto message = doc.data.find("message");
    if (message != doc.data.end() && message->is_string() &&
        code_point_length(message->get_ref<const std::string&>()) > kMaxNoteChars)
        return invalid("the note can have at most 1000 characters");

    doc.data["expires_at"] = invitation_expiry();
    if (ctx.actor.user_id) doc.data["invited_by"] = *ctx.actor.user_id;
    std::string token = new_token();
    doc.data["token_hash"] = sha256_hex(token);
    // Needs doc.id to be set already, since invitation_created compares it with the stored row. A
    // token left over from a create that never reached that hook is simply replaced.
    pending_link = PendingLink{doc.id, std::move(token)};
    return {};
}

// Only email and roles are fixed. Sending either back with its stored value is accepted, so a form
// that submits all its fields still works, and other members of the change are not looked at here.
Result<void> invitation_unchangeable(const Context&, const Document& stored, Json& change) {
    if (!change.is_object()) return {};
    for (const char* name : {"email", "roles"}) {
        auto wanted = change.find(name);
        if (wanted == change.end()) continue;
        auto current = doc_value(stored, name);
        if (!current || *current != *wanted)
            return invalid("you cannot change who an invitation is for or what they may do; cancel it and send a new one");
    }
    return {};
}

Result<void> invitation_created(const Context& ctx, const Document& stored) {
    Result<void> mailed;
    if (pending_link && pending_link->invitation_id == stored.id) {
        // The token is moved out and the slot emptied before mailing, so it is gone from the
        // thread even when the mail fails.
        std::string token = std::move(pending_link->token);
        pending_link.reset();
        mailed = mail_invitation(ctx, stored, token);
    } else {
        // No token is waiting for this row, and a hash cannot be turned back into one, so a new
        // token is made and its hash replaces the stored one.
        mailed = send_invitation_mail(ctx, stored);
    }
    // The event is sent only after the mail has been queued, so listeners never hear of an
    // invitation whose mail was refused.
    if (!mailed) return mailed;
    auto email = doc_value(stored, "email");
    emit_event(ctx, "access.invited",
               Json{{"invitation", stored.id}, {"email", email && email->is_string() ? *email : Json(nullptr)}});
    return {};
}

// The new hash is written before the mail is built, so a link that goes out always has its row.
// Any earlier link for this invitation stops matching from then on.
Result<void> send_invitation_mail(const Context& ctx, const Document& invitation) {
    std::string token = new_token();
    auto set = set_doc_fields(*ctx.engine->db, "invitations", invitation.id, {{"token_hash", sha256_hex(token)}});
    if (!set) return set.error();
    if (!*set) return not_found("invitation not found");
    return mail_invitation(ctx, invitation, token);
}

// The hash stays on the row, so whoever opens the link later is told that the invitation was
// cancelled and not that the link is unknown.
Result<Json> revoke_invitation(const Context& ctx, const Document& invitation, const Json&) {
    if (text_member(invitation, "status") != "pending")
        return conflict("only an invitation that is still waiting can be cancelled");
    auto updated = update_doc(as_system(ctx), "invitations", invitation.id, Json{{"status", "revoked"}});
    if (!updated) return updated.error();
    return Json{{"status", "revoked"}};
}

Result<Json> resend_invitation(const Context& ctx, const Document& invitation, const Json&) {
    const Error used = conflict("this invitation was already used or cancelled; send a new one instead");
    std::string status = text_member(invitation, "status");
    // This early test uses the copy handed in and spares needless work; the conditional write
    // below is what decides.
    if (status != "pending" && status != "expired") return used;

    std::string expiry = invitation_expiry();
    std::string token = new_token();
    std::string hash = sha256_hex(token);
    const FieldValues fields = {{"status", "pending"}, {"expires_at", expiry}, {"token_hash", hash}};
    bool written = false;
    {
        // A revoke or an accept made since the copy was read must stand: the write matches only a row
        // that still waits or has expired, and both tries run under one hold of the lock.
        DbLock lock(*ctx.engine->db);
        // Each try matches one status, so a row that has gone from pending to expired since it was
        // read is caught by the second. If neither matches, the invitation was used, cancelled or
        // removed meanwhile.
        for (const char* still : {"pending", "expired"}) {
            auto set = set_doc_fields_locked(lock, "invitations", invitation.id, fields, {{"status", still}});
            if (!set) return set.error();
            if (*set) {
                written = true;
                break;
            }
        }
    }
    if (!written) return used;

    // The document passed in still has the old expiry, and the mail would print that date, so a
    // copy gets the new values. The mail is built after the lock is released. If it fails, the new
    // hash is already stored and the old link is dead, but the row is pending and can be sent
    // again.
    Document sent = invitation;
    for (const auto& [name, value] : fields) sent.data[name] = value;
    if (auto mailed = mail_invitation(ctx, sent, token); !mailed) return mailed.error();
    return Json{{"status", "pending"}, {"expires_at", expiry}};
}

Result<Json> accept_invitation(const Context& ctx, const Json& args) {
    // The person's own input is checked before the token, so a name or password that needs
    // correcting leaves the invitation as it was.
    auto name = required_text("your name", arg_text(args, "name"));
    if (!name) return name.error();
    const std::string password = arg_text(args, "password");
    // Counted in characters: five accented letters may take 10 bytes and are still too short.
    if (code_point_length(password) < 10) return invalid("the password must have at least 10 characters");

    Engine& engine = *ctx.engine;
    // Only the hash is stored, so the token from the link is hashed in the same way and looked up.
    // After a resend the old token's hash is gone and its link lands in the "not valid" answer.
    auto found = find_docs_by_field(engine, "invitations", "token_hash", Json(sha256_hex(arg_text(args, "token"))), 1);
    if (!found) return found.error();
    if (found->empty()) return invalid("this invitation link is not valid");
    const Document& invitation = found->front();

    std::string status = text_member(invitation, "status");
    auto expires = doc_str(invitation, "expires_at");
    if (status == "revoked") return invalid("this invitation was cancelled");
    if (status == "accepted") return invalid("this invitation was already used");
    // The times are compared as text, which gives the right order only while both are written in
    // the same sortable form. An expiry equal to the present moment counts as over. The time is
    // tested here as well as the status, so a late link is refused even before the regular run has
    // marked its row.
    if (status != "pending" || !expires || !(*expires > now_text()))
        return invalid("this invitation has expired; ask for a new one");
    if (!invitation.org) return invalid("this invitation link is not valid");
    const std::string org = *invitation.org;

    const Error no_longer = invalid("this invitation can no longer be used");
    auto roles = doc_str_list(invitation, "roles");
    if (auto inviter_id = doc_str(invitation, "invited_by")) {
        // The roles are examined again now, not as they were at the time of inviting: a role may
        // have gained the superadmin flag since then. For ordinary roles the inviter need not
        // exist any more.
        auto grants = roles_grant_superadmin(ctx, org, roles);
        if (!grants) return grants.error();
        if (*grants) {
            // Only someone who still administers the system may hand that on.
            auto inviter = load_doc(engine, "users", *inviter_id);
            if (!inviter) return inviter.error();
            if (!*inviter) return no_longer;
            auto actor = actor_for_user(engine, **inviter);
            if (!actor) return actor.error();
            if (!actor->superadmin) return no_longer;
        }
    }

    // The account comes before the status change. In the other order, a refusal such as a full
    // organization would use up the link with no account made; this way the invitation stays
    // pending and can be tried again once there is room.
    auto user = create_user_account(ctx.engine, org, text_member(invitation, "email"), *name, roles, password);
    if (!user) {
        // The conflict is reported in general words, so the visitor is not told what it clashed
        // with.
        if (user.error().kind == ErrorKind::conflict) return no_longer;
        if (user.error().kind == ErrorKind::quota)
            return quota("this organization has no room for more people right now; ask its owner for help");
        return user.error();
    }
    auto accepted = update_doc(system_for(ctx, org, std::nullopt), "invitations", invitation.id,
                               Json{{"status", "accepted"}});
    if (!accepted) return accepted.error();
    return sign_in_user(ctx, *user);
}

// Keeps the stored statuses in step with the clock; accept_invitation compares the time itself and
// does not wait for this run.
Result<void> expire_invitations(const Context& ctx) {
    auto changed = expire_docs(*ctx.engine->db);
    if (!changed) return changed.error();
    return {};
}

void register_invitations(Registry& reg) {
    add_resource(reg, invitations_resource());
    add_command(reg, accept_command());
    every(reg, "access.expire_invitations", 3600, expire_invitations);
}

}  // namespace vuo
