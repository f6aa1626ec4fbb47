/*
 * Stores conversations and their messages and keeps the two in step. A message is added under its
 * conversation's lock: the conversation is read again, the message is created, then the
 * conversation's count and last time move on. A create hook sets a chat's owner, messages take
 * their owner from the chat, and the two loaders compare that owner with the caller. Adding a
 * message uses system rights, so code acting for a person has to check the chat's owner
 * beforehand.
 */
#include <map>
#include <memory>
#include <mutex>

#include "kernel/clock.h"
#include "kernel/datetime.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "modules/assistant/chat.h"

namespace vuo {

namespace {

constexpr std::uint64_t kMessagesOfOneChat = 100000;

// One lock per conversation while a message is added, so two messages stored at once keep strictly later
// times and a right count. An entry goes when nobody holds it.
struct ChatLocks {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

// The object is never deleted, so a thread still running while the process exits finds the map
// intact.
ChatLocks& chat_locks() {
    static ChatLocks* locks = new ChatLocks();
    return *locks;
}

std::shared_ptr<std::mutex> lock_for(const std::string& conversation) {
    ChatLocks& all = chat_locks();
    std::lock_guard<std::mutex> g(all.mutex);
    for (auto it = all.locks.begin(); it != all.locks.end();) {
        if (it->second.expired()) it = all.locks.erase(it);
        else ++it;
    }
    auto& slot = all.locks[conversation];
    // Null for a new slot, and also for one whose last holder left after the sweep above, since
    // holders let go without taking the map's mutex.
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    return held;
}

// A record with a missing or non-text user matches nobody, and neither does a caller without a
// user id.
bool owned_by_caller(const Document& doc, const Context& ctx) {
    auto user = doc.data.find("user");
    return user != doc.data.end() && user->is_string() && ctx.actor.user_id && *user == *ctx.actor.user_id;
}

}  // namespace

Resource register_conversations() {
    Resource r = new_resource("conversations", "conversation", "Conversations");
    r = resource_group(std::move(r), "assistant");
    r = resource_help(std::move(r), "Your chats with the assistant. Only you can see them.");
    r = owner_field(std::move(r), "user");
    r = resource_title_field(std::move(r), "title");
    r = resource_sort(std::move(r), "last_message_at", true);
    r.history = false;
    r.searchable = false;
    r = resource_fields(
        std::move(r),
        {
            field_help(searched(listed(text_field("title"))), "A short name for the chat."),
            field_help(ref_field("profile", "llm_profiles"), "The model profile used for this chat."),
            field_help(read_only(ref_field("user", "users")), "Who the chat belongs to."),
            field_help(json_field("context"), "What you were looking at, for example the page or the source."),
            field_help(with_default(read_only(listed(int_field("message_count"))), 0), "How many messages the chat has."),
            field_help(read_only(listed(time_field("last_message_at"))), "When the last message was sent."),
            field_help(with_default(listed(bool_field("pinned")), false), "Keep this chat at the top."),
            field_help(with_default(bool_field("archived"), false), "Hide this chat from the usual list."),
        });
    r = on_before_create(std::move(r), set_conversation_owner);
    r = on_after_delete(std::move(r), delete_conversation_messages);
    return r;
}

Resource register_chat_messages() {
    Resource r = new_resource("chat_messages", "message", "Chat messages");
    r = resource_group(std::move(r), "assistant");
    r = resource_help(std::move(r), "The messages of your chats. The assistant writes them for you.");
    r = owner_field(std::move(r), "user");
    r = resource_title_field(std::move(r), "content");
    r = resource_sort(std::move(r), "at", false);
    r.can_create = false;
    r.can_update = false;
    r.can_delete = false;
    r.history = false;
    r.searchable = false;
    r = resource_fields(
        std::move(r),
        {
            read_only(listed(ref_field("conversation", "conversations"))),
            read_only(ref_field("user", "users")),
            listed(enum_field("role", {"user", "assistant", "tool"})),
            listed(long_field("content")),
            field_help(json_field("tool_calls"), "What the assistant looked up or did to answer, step by step."),
            field_help(listed(enum_field("status", {"working", "stopping", "done", "stopped", "failed", "deciding"})),
                       "Whether the assistant is still working on this answer."),
            int_field("tokens"),
            text_field("error"),
            listed(time_field("at")),
        });
    return r;
}

// Overwrites any user that came with the document, so a chat cannot be created in another person's
// name.
Result<void> set_conversation_owner(const Context& ctx, NewDoc& doc) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    doc.data["user"] = *ctx.actor.user_id;
    return {};
}

// The resource allows no deletes, so this works on the engine without the caller's context. The
// first failure ends the loop and is returned.
Result<void> delete_conversation_messages(const Context& ctx, const Document& conversation) {
    auto messages = find_docs_by_field(*ctx.engine, "chat_messages", "conversation", conversation.id, kMessagesOfOneChat);
    if (!messages) return messages.error();
    for (const Document& m : *messages) {
        auto gone = delete_doc_row(*ctx.engine, m.id);
        if (!gone) return gone.error();
    }
    return {};
}

Result<Document> add_chat_message(const Context& ctx, const Document& conversation, const std::string& role,
                                  const std::string& content, const std::vector<Json>& steps,
                                  const std::optional<std::string>& error, std::int64_t tokens) {
    const Context system = as_system(ctx);
    auto lock = lock_for(conversation.id);
    // The guard is declared after the shared pointer and so unlocks before it lets go; the other
    // way round the mutex could be destroyed while locked.
    std::lock_guard<std::mutex> g(*lock);

    // The caller's copy may be older than a message added meanwhile, so count and time must come
    // from this read under the lock.
    auto chat = get_doc(system, "conversations", conversation.id);
    if (!chat) return chat.error();

    std::int64_t at = wall_millis();
    auto last = chat->data.find("last_message_at");
    if (last != chat->data.end() && last->is_string()) {
        // With the last message at 5000 ms and the clock at 4990 or 5000, the new one gets 5001;
        // with the clock at 7000 it keeps 7000. An unreadable stored time leaves the clock's
        // value.
        if (auto millis = instant_millis(last->get<std::string>()); millis && *millis + 1 > at) at = *millis + 1;
    }
    const std::string at_text = time_text_of_millis(at);

    Json data{{"conversation", conversation.id}, {"role", role}, {"content", content}, {"at", at_text}};
    auto user = chat->data.find("user");
    // The owner comes from the chat, not from the caller, so load_own_message agrees with
    // load_own_conversation. Without an owner it is null, which matches nobody.
    data["user"] = user != chat->data.end() && user->is_string() ? *user : Json(nullptr);
    if (!steps.empty()) {
        Json list = Json::array();
        for (const Json& s : steps) list.push_back(s);
        data["tool_calls"] = std::move(list);
    }
    if (error) data["error"] = *error;
    if (tokens > 0) data["tokens"] = tokens;
    // An answer without an error counts as done, even an empty one; prepare_answer_message
    // therefore changes the status afterwards.
    if (role == "assistant") data["status"] = error ? "failed" : "done";

    auto message = create_doc(system, "chat_messages", std::move(data));
    if (!message) return message.error();

    std::int64_t count = 1;
    auto counted = chat->data.find("message_count");
    // A stored 7 becomes 8. The unsigned check comes before the signed read, which would otherwise
    // wrap, and the last check keeps the addition from overflowing. A missing or unusable count
    // leaves 1.
    if (counted != chat->data.end() && counted->is_number_integer() &&
        !(counted->is_number_unsigned() && counted->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) &&
        counted->get<std::int64_t>() < INT64_MAX)
        count = counted->get<std::int64_t>() + 1;
    auto updated =
        update_doc(system, "conversations", conversation.id, Json{{"message_count", count}, {"last_message_at", at_text}});
    if (!updated) return updated.error();
    return message;
}

// Reads with the caller's rights and then narrows to the owner. Another person's chat answers "not
// found", which does not reveal that it exists.
Result<Document> load_own_conversation(const Context& ctx, const std::string& id) {
    auto doc = get_doc(ctx, "conversations", id);
    if (!doc) return doc.error();
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    if (!owned_by_caller(*doc, ctx)) return not_found("conversation not found");
    return doc;
}

// Reads with system rights, so the owner comparison alone decides who gets the message. Any failed
// read answers "not found" too.
Result<Document> load_own_message(const Context& ctx, const std::string& id) {
    auto doc = get_doc(as_system(ctx), "chat_messages", id);
    if (!doc) return not_found("message not found");
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    if (!owned_by_caller(*doc, ctx)) return not_found("message not found");
    return doc;
}

}  // namespace vuo
