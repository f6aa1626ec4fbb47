/*
 * Turns the JSON answer of either language model interface into one LlmReply, and shapes earlier
 * turns and tool results into the JSON that goes back. parse_llm_reply picks the reader; an empty
 * result means the body lacks the outer shape that reader needs, while smaller gaps become empty
 * text, null or zero. The ids read into tool_calls must return unchanged in the tool results,
 * since they are what ties a result to its call.
 */
#include <limits>

#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/assistant/llm.h"

namespace vuo {

namespace {

// Fractions, strings and missing members count as 0, so a token count in an odd form never fails
// the reply.
std::int64_t whole_or_zero(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end()) return 0;
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned
    // numbers. A value above the int64 maximum becomes 0 here instead of wrapping to a negative
    // count.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

std::string text_or_empty(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool text_is(const Json& object, const char* key, std::string_view want) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

Json member_or_null(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// Local reasoning models put their thoughts in one <think> block before the answer.
std::string without_think_block(const std::string& content) {
    const auto close = content.find("</think>");
    // Without a closing tag the content comes back as it is, untrimmed.
    if (close == std::string::npos) return content;
    const auto open = content.find("<think>");
    const std::string_view whole(content);
    const std::string_view after = whole.substr(close + 8);
    // A closing tag with no opening tag before it means everything up to it was thought:
    // "plan</think> Hi" gives "Hi". The 8 above is the length of "</think>".
    if (open == std::string::npos || open > close) return std::string(trim_white(after));
    std::string joined;
    joined.reserve(open + after.size());
    // Text on both sides of the block is kept, so "A<think>x</think>B" gives "AB".
    joined.append(whole.substr(0, open)).append(after);
    return std::string(trim_white(joined));
}

// The member, or null when the object lacks it or is no object; read in place, as answers run to megabytes.
const Json& member_ref(const Json& object, const char* key) {
    // Static, so the returned reference stays valid after the call. Any other result points into
    // the object passed in, which must outlive it.
    static const Json kNull = nullptr;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

std::optional<LlmReply> read_anthropic(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto content = body.find("content");
    if (content == body.end() || !content->is_array()) return std::nullopt;
    LlmReply reply;
    bool first = true;
    for (const Json& block : *content) {
        if (text_is(block, "type", "text")) {
            auto text = block.find("text");
            if (text == block.end() || !text->is_string()) continue;
            // The newline goes between text blocks only. The flag, not an empty reply.text,
            // decides this, so an empty first block still counts as a block.
            if (!first) reply.text += '\n';
            reply.text += text->get_ref<const std::string&>();
            first = false;
        } else if (text_is(block, "type", "tool_use")) {
            reply.tool_calls.push_back({text_or_empty(block, "id"), text_or_empty(block, "name"),
                                        member_or_null(block, "input")});
        }
    }
    const Json& usage = member_ref(body, "usage");
    reply.tokens = whole_or_zero(usage, "input_tokens") + whole_or_zero(usage, "output_tokens");
    // The whole content array is kept, block types not read above included, so the turn can be
    // sent back as it came. Here message is only the content; read_openai stores a full message
    // with its role.
    reply.message = *content;
    reply.refused = text_is(body, "stop_reason", "refusal");
    return reply;
}

std::optional<LlmReply> read_openai(const Json& body) {
    if (!body.is_object()) return std::nullopt;
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const Json& choice = choices->front();
    const Json& message = member_ref(choice, "message");
    LlmReply reply;
    const Json& calls = member_ref(message, "tool_calls");
    if (calls.is_array()) {
        reply.tool_calls.reserve(calls.size());
        for (const Json& call : calls) {
            const Json& function = member_ref(call, "function");
            // Arguments arrive as a string that itself holds JSON. If it is missing or does not
            // parse, the call is still kept with null arguments, so its id can be answered.
            Json arguments = nullptr;
            const Json& text = member_ref(function, "arguments");
            if (text.is_string()) {
                JsonFault fault = JsonFault::none;
                if (auto parsed = read_json_text(text.get_ref<const std::string&>(), fault)) arguments = std::move(*parsed);
            }
            reply.tool_calls.push_back({text_or_empty(call, "id"), text_or_empty(function, "name"), std::move(arguments)});
        }
    }
    const Json& content = member_ref(message, "content");
    static const std::string kEmpty;
    // Only the text is stripped of thoughts; the message stored below keeps the content as
    // received. Content may be null when the model only calls tools, which gives empty text.
    reply.text = without_think_block(content.is_string() ? content.get_ref<const std::string&>() : kEmpty);
    reply.message = Json::object();
    reply.message["role"] = "assistant";
    reply.message["content"] = content;
    reply.message["tool_calls"] = calls;
    reply.refused = text_is(choice, "finish_reason", "content_filter");
    reply.tokens = whole_or_zero(member_ref(body, "usage"), "total_tokens");
    return reply;
}

}  // namespace

std::optional<LlmReply> parse_llm_reply(bool anthropic, const Json& body) {
    return anthropic ? read_anthropic(body) : read_openai(body);
}

std::vector<Json> history_to_messages(const std::vector<std::pair<std::string, std::string>>& history) {
    std::vector<Json> out;
    out.reserve(history.size());
    for (const auto& [role, text] : history) out.push_back({{"role", role}, {"content", text}});
    return out;
}

// These blocks are the content of one message, unlike tool_result_messages, which appends a
// separate message for each result.
Json tool_result_blocks(const std::vector<ToolResult>& results) {
    Json blocks = Json::array();
    for (const ToolResult& r : results) {
        Json block = {{"type", "tool_result"}, {"tool_use_id", r.id}, {"content", r.text}};
        // The flag is written only for failures. The other interface's messages carry no such
        // flag, so there the text alone has to tell the model that a tool failed.
        if (!r.ok) block["is_error"] = true;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void tool_result_messages(const std::vector<ToolResult>& results, std::vector<Json>& conversation) {
    for (const ToolResult& r : results)
        conversation.push_back({{"role", "tool"}, {"tool_call_id", r.id}, {"content", r.text}});
}

}  // namespace vuo
