#pragma once
// Who may change a team space, who counts as one of its people, and which texts, people and things a
// space may hold. No state: each rule answers its result or an Error.
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::size_t kMaxZuzorNameChars = 200;
inline constexpr std::size_t kMaxZuzorDescriptionChars = 20000;
inline constexpr std::size_t kMaxZuzorNoteChars = 300;
inline constexpr std::size_t kMaxZuzorMembers = 100;
inline constexpr std::size_t kMaxZuzorItems = 200;

// The resources whose documents a space may list as its things.
inline constexpr std::array<const char*, 8> kZuzorItemKinds = {
    "aois", "models", "sources", "reports", "stories", "targets", "workspaces", "annotation_projects"};

// The system, holders of "spaces:delete", the space's creator and its members with the role "editor".
bool check_zuzor_rights(const Context& ctx, const Document& space);
// The same people, with members of any role.
bool is_zuzor_member(const Context& ctx, const Document& space);
// forbidden "only the person who made this space and its editors can change it" unless check_zuzor_rights.
Result<void> require_zuzor_rights(const Context& ctx, const Document& space);

// The length limits of `name` and `description` in a space's data or a change of it.
Result<void> check_zuzor_text(const Json& map);

// The entries as {user, role}, each an active person of `org` at most once; with a creator, the creator
// first as an editor and nowhere else; at most 100 in all.
Result<Json> check_zuzor_members(const Context& ctx, const std::optional<std::string>& org, const Json& entries,
                                 const std::optional<std::string>& creator);

// The entries as {kind, id, note?}: allowed kinds, ids, short notes, no thing twice, at most 200. A thing
// already in `previous` stays unread; a new one must be something the caller can open.
Result<Json> check_zuzor_item(const Context& ctx, const Json& previous, const Json& entries);

// Removes, in place and in order, every entry whose `user` is that text.
void remove_zuzor_member(Json& members, const std::string& user);

}  // namespace vuo
