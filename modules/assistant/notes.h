#pragma once
// The notes the assistant keeps for one person, used in later chats once the person approved them.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// Keeps a note for the person to approve; {"note": "Kept for later chats with this person."}.
Result<Json> save_memory_note(const Context& ctx, const std::string& text);
// The texts of the person's newest approved notes, newest first; none without a user.
std::vector<std::string> approved_notes(const Context& ctx);

}  // namespace vuo
