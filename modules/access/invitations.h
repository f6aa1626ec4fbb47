#pragma once
// Inviting people by e-mail: the invitations resource, its hooks and actions, accepting a link, and the
// role checks that single sign-on shares.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

inline constexpr std::int64_t kInvitationSeconds = 604'800;

// Whether any of the named roles makes its holder a system administrator, every name looked up in the
// organisation's roles (or all roles without one); invalid "there is no role named \"<name>\"" for a name
// without a role document.
Result<bool> roles_grant_superadmin(const Context& ctx, const std::optional<std::string>& org,
                                    const std::vector<std::string>& roles);
// False for "superadmin" and roles that grant it; a name without a role document passes.
bool is_ordinary_role(const Context& ctx, const std::optional<std::string>& org, const std::string& role);

// The `name` text of that document, none when there is no id, no document or no name.
Result<std::optional<std::string>> doc_name(Engine& engine, const std::string& kind,
                                            const std::optional<std::string>& id);
// Now plus seven days, as a time text.
std::string invitation_expiry();

Result<void> invite_person(const Context& ctx, NewDoc& doc);
Result<void> invitation_unchangeable(const Context& ctx, const Document& stored, Json& change);
Result<void> invitation_created(const Context& ctx, const Document& stored);
// A new link: its hash replaces the stored one (that member alone), then the mail is queued.
Result<void> send_invitation_mail(const Context& ctx, const Document& invitation);

Result<Json> revoke_invitation(const Context& ctx, const Document& invitation, const Json& args);
// The new link, status and expiry are written only while the stored invitation still waits or has
// expired, whatever the copy given says.
Result<Json> resend_invitation(const Context& ctx, const Document& invitation, const Json& args);
Result<Json> accept_invitation(const Context& ctx, const Json& args);
Result<void> expire_invitations(const Context& ctx);

}  // namespace vuo
