#pragma once
// The chats: conversations owned by one person, and their messages, which only the assistant writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource register_conversations();
Resource register_chat_messages();

// The new conversation belongs to whoever creates it; unauthorized "sign in first" without a user.
Result<void> set_conversation_owner(const Context& ctx, NewDoc& doc);
// Removes the messages of a deleted conversation.
Result<void> delete_conversation_messages(const Context& ctx, const Document& conversation);

// Stores one message at least 1 ms after the conversation's last one and counts it.
Result<Document> add_chat_message(const Context& ctx, const Document& conversation, const std::string& role,
                                  const std::string& content, const std::vector<Json>& steps,
                                  const std::optional<std::string>& error, std::int64_t tokens);
// The caller's own conversation or message, whatever rights they hold besides.
Result<Document> load_own_conversation(const Context& ctx, const std::string& id);
Result<Document> load_own_message(const Context& ctx, const std::string& id);

}  // namespace vuo
