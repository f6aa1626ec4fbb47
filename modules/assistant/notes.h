#pragma once
// The notes the assistant keeps for one person, used in later chats once the person approved them.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

inline constexpr const char* kNotesKind = "agent_memories";

Resource register_agent_memories();
// Every note belongs to the person who creates it.
Result<void> set_note_owner(const Context& ctx, NewDoc& doc);
// One line without control characters, at most 300 characters.
std::string clean_note_text(std::string_view text);
// Keeps a note for the person to approve; {"note": "Kept for later chats with this person.", "saved": id}.
Result<Json> save_memory_note(const Context& ctx, const std::string& text);
// The texts of the person's newest approved notes, newest first; none without a user.
std::vector<std::string> approved_notes(const Context& ctx);

}  // namespace vuo
