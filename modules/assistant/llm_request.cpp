/*
 * Reads a stored profile into LlmSettings, builds the request body for either interface and posts
 * it. Settings come first, then a body from build_llm_request or from LlmRequestWriter, then
 * send_llm_body, which turns transport, status and parsing failures into an LlmAnswer with a
 * message. is_local_server_url is shared by two decisions: how reasoning is switched in the body,
 * and whether a key may travel over plain http. The writer must give the same members as
 * build_llm_request, so it derives its own output from that function.
 */
#include <algorithm>
#include <limits>

#include "kernel/net/http_client.h"
#include "kernel/json_members.h"
#include "kernel/net/outside_url.h"
#include "kernel/text.h"
#include "kernel/url.h"
#include "modules/assistant/llm.h"

namespace vuo {

namespace {

// The two bases differ in depth because send_llm_body appends "/v1/messages" to the first but only
// "/chat/completions" to the second.
constexpr const char* kAnthropicBase = "https://api.anthropic.com";
constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
constexpr const char* kDockerHost = "host.docker.internal";

// With the limits for timeout_secs, 900 becomes 300, 2 becomes 5, and a missing value becomes 60.
// The low limits in use are positive, so the cast to unsigned cannot wrap.
std::uint64_t clamped(std::optional<std::int64_t> value, std::int64_t low, std::int64_t high, std::uint64_t otherwise) {
    if (!value) return otherwise;
    return static_cast<std::uint64_t>(std::clamp(*value, low, high));
}

// A key with a line break or another control character would end its header and start another.
bool sendable_header_value(const std::string& value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

Json member_or_null(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string llm_status_failure(long status) {
    return "The language model answered with an error (status " + std::to_string(status) + ").";
}

// Provider and model are required and end the reading when absent or unknown. The other members
// fall back to a default when missing or of the wrong type, so an incomplete profile can still be
// used.
Result<LlmSettings> llm_settings_from_profile(const Document& profile) {
    const Json& data = profile.data;
    LlmSettings s;
    auto provider = data.find("provider");
    if (provider == data.end() || !provider->is_string()) return invalid(std::string(kNoLanguageModel));
    if (*provider == "anthropic") {
        s.provider = LlmProvider::anthropic;
    } else if (*provider == "openai") {
        s.provider = LlmProvider::openai;
    } else {
        return invalid(std::string(kNoLanguageModel));
    }
    auto model = data.find("model");
    if (model == data.end() || !model->is_string()) return invalid(std::string(kNoModelName));
    // Trimmed before the check, so a name of spaces alone is refused like a missing one.
    s.model = std::string(trim_white(model->get_ref<const std::string&>()));
    if (s.model.empty()) return invalid(std::string(kNoModelName));

    auto base = data.find("base_url");
    if (base != data.end() && base->is_string()) {
        s.base_url = base->get<std::string>();
        while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
    } else {
        s.base_url = s.provider == LlmProvider::anthropic ? kAnthropicBase : kOpenAiBase;
    }
    auto key = data.find("api_key");
    // An empty key is treated as no key, so no authentication header is sent for it.
    if (key != data.end() && key->is_string() && !key->get_ref<const std::string&>().empty())
        s.api_key = key->get<std::string>();
    auto temperature = data.find("temperature");
    if (temperature != data.end() && temperature->is_number()) s.temperature = temperature->get<double>();
    if (auto n = json_whole_member(data, "max_tokens")) s.max_tokens = *n;
    s.timeout_secs = clamped(json_whole_member(data, "timeout_secs"), 5, 300, 60);
    s.max_rounds = clamped(json_whole_member(data, "max_rounds"), 1, 100, 40);
    auto thinking = data.find("thinking");
    s.thinking = thinking != data.end() && thinking->is_boolean() && thinking->get<bool>();
    // A profile that belongs to no organisation is server-wide, and this decides which HTTP client
    // send_llm_body uses.
    s.server_wide = !profile.org.has_value();
    return s;
}

// Works on the written host alone and looks up no names, so a public name that resolves to a
// private address is not local.
bool is_local_server_url(std::string_view address) {
    auto url = parse_url(address);
    if (!url) return false;
    const std::string& host = url->host;
    // An IPv6 host is written in brackets in a URL; only the loopback address counts as local.
    if (!host.empty() && host.front() == '[') return host == "[::1]";
    if (auto ip = parse_ip(host)) {
        if (ip->v6) return false;
        const auto a = ip->bytes[0], b = ip->bytes[1];
        return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    auto ends_with = [&](std::string_view tail) {
        // The size test comes first because the subtraction would wrap around for a host shorter
        // than the tail.
        return host.size() >= tail.size() && host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
    };
    return host == "localhost" || ends_with(".local") || host == kDockerHost;
}

// The think argument affects only the OpenAI shape; for Anthropic, settings.thinking decides and
// the temperature is not sent. Tools are expected as objects with name, description and
// parameters.
Json build_llm_request(const LlmSettings& settings, const std::string& system, const std::vector<Json>& messages,
                       const std::vector<Json>& tools, bool think) {
    Json request = Json::object();
    request["model"] = settings.model;
    if (settings.provider == LlmProvider::anthropic) {
        request["system"] = system;
        request["messages"] = messages;
        request["max_tokens"] = settings.max_tokens;
        request["cache_control"] = {{"type", "ephemeral"}};
        if (settings.thinking) request["thinking"] = {{"type", "adaptive"}};
        // Both shapes leave the member out when there are no tools, which the writer's constructor
        // relies on.
        if (!tools.empty()) {
            Json list = Json::array();
            for (const Json& tool : tools)
                list.push_back({{"name", member_or_null(tool, "name")},
                                {"description", member_or_null(tool, "description")},
                                {"input_schema", member_or_null(tool, "parameters")}});
            request["tools"] = std::move(list);
        }
        return request;
    }
    Json list = Json::array();
    list.push_back({{"role", "system"}, {"content", system}});
    for (const Json& m : messages) list.push_back(m);
    request["messages"] = std::move(list);
    request["temperature"] = settings.temperature;
    const bool local = is_local_server_url(settings.base_url);
    // Thoughts use up the same token allowance as the answer, so a local model asked to think gets
    // at least 8192: a setting of 4096 is raised, 16000 stays.
    request["max_tokens"] = think && local ? std::max<std::int64_t>(settings.max_tokens, 8192) : settings.max_tokens;
    if (!tools.empty()) {
        Json wrapped = Json::array();
        for (const Json& tool : tools) wrapped.push_back({{"type", "function"}, {"function", tool}});
        request["tools"] = std::move(wrapped);
    }
    // Limited to local servers, so a hosted service does not receive these extra members.
    if (!think && local) {
        // Ollama reads the reasoning switch of the OpenAI interface; vLLM and others read the chat template's.
        auto url = parse_url(settings.base_url);
        if (url && url->port == 11434)
            request["reasoning_effort"] = "none";
        else
            request["chat_template_kwargs"] = {{"enable_thinking", false}};
    }
    return request;
}

namespace {

// Compact output, with broken UTF-8 replaced; the library's default would throw on it. The
// writer's pieces all pass through here too, so they match a dump of the whole request.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The instructions and tools are turned into text once, so each later body only has to dump its
// messages and the small settings. An empty tools_text_ stands for no tools.
LlmRequestWriter::LlmRequestWriter(const LlmSettings& settings, const std::string& system,
                                   const std::vector<Json>& tools)
    : settings_(settings), system_text_(dumped(Json(system))) {
    if (tools.empty()) return;
    // Only the tools member is taken from this request, so the empty instructions and messages and
    // the think value make no difference.
    const Json shaped = build_llm_request(settings, std::string(), {}, tools, false);
    tools_text_ = dumped(shaped.at("tools"));
}

std::string LlmRequestWriter::body(const std::vector<Json>& messages, bool think) const {
    const bool anthropic = settings_.provider == LlmProvider::anthropic;
    // Everything but the instructions, the messages and the tools, which are written in here instead.
    const Json rest = build_llm_request(settings_, std::string(), {}, {}, think);
    std::string out = "{";
    auto member = [&](const std::string& key, const std::string& value) {
        // The text starts as "{", so a length above 1 means a member is already there and a comma
        // is due. The message list below counts its bracket the same way.
        if (out.size() > 1) out += ',';
        out += dumped(Json(key));
        out += ':';
        out += value;
    };
    auto message_list = [&] {
        std::string list = "[";
        // The content key stands before role because the dump of an object sorts its keys.
        if (!anthropic) list += "{\"content\":" + system_text_ + ",\"role\":\"system\"}";
        for (const Json& m : messages) {
            if (list.size() > 1) list += ',';
            list += dumped(m);
        }
        return list + "]";
    };
    // Members in key order, as the dump of one object writes them.
    bool tools_written = tools_text_.empty();
    for (const auto& [key, value] : rest.items()) {
        // Puts the tools ahead of the first key that sorts after them. The keys built above,
        // "temperature" and "thinking" included, all sort before "tools", so for these the line
        // after the loop writes them.
        if (!tools_written && key > "tools") {
            member("tools", tools_text_);
            tools_written = true;
        }
        if (key == "messages")
            member(key, message_list());
        else if (key == "system" && anthropic)
            member(key, system_text_);
        else
            member(key, dumped(value));
    }
    if (!tools_written) member("tools", tools_text_);
    return out + "}";
}

LlmAnswer send_llm_request(const LlmSettings& settings, const Json& request) {
    // Text from documents may hold broken UTF-8; it is sent repaired rather than thrown about.
    return send_llm_body(settings, dumped(request));
}

// The address and key checks come before a client is made, so a refused request opens no
// connection. The body is sent as given and must already be valid JSON for the provider in the
// settings.
LlmAnswer send_llm_body(const LlmSettings& settings, std::string request_body) {
    const bool anthropic = settings.provider == LlmProvider::anthropic;
    const std::string address = settings.base_url + (anthropic ? "/v1/messages" : "/chat/completions");
    auto url = parse_url(address);
    if (!url) return LlmAnswer::failed(kLlmUnreached);
    // Over plain http a key would cross the internet readable; this computer and private networks are
    // where model servers without https live.
    if (settings.api_key && url->scheme == "http" && !is_local_server_url(settings.base_url))
        return LlmAnswer::failed(kLlmKeyNeedsHttps);
    if (settings.api_key && !sendable_header_value(*settings.api_key)) return LlmAnswer::failed(kLlmUnreached);

    std::optional<HttpClient> client;
    OutboundRequest out;
    // Server-wide profiles use the plain client, which lets them name a model server on this
    // machine. An organisation's profile gets its client through http_client_for_url, and the
    // request then uses the URL returned with that client instead of the one parsed above.
    if (settings.server_wide) {
        auto plain = http_client(settings.timeout_secs);
        if (!plain) return LlmAnswer::failed(kLlmUnreached);
        client.emplace(std::move(*plain));
        out.url = std::move(*url);
    } else {
        auto checked = http_client_for_url(address, settings.timeout_secs);
        if (!checked) return LlmAnswer::failed(kLlmUnreached);
        client.emplace(std::move(checked->first));
        out.url = checked->second.url;
    }
    out.method = "POST";
    out.headers.emplace_back("content-type", "application/json");
    if (anthropic) {
        if (settings.api_key) out.headers.emplace_back("x-api-key", *settings.api_key);
        out.headers.emplace_back("anthropic-version", "2023-06-01");
    } else if (settings.api_key) {
        out.headers.emplace_back("authorization", "Bearer " + *settings.api_key);
    }
    out.body = std::move(request_body);
    out.body_limit = kJsonBodyLimit;

    auto response = client->send(out);
    if (!response) return LlmAnswer::failed(kLlmUnreached);
    // Only 2xx counts as success, so a redirect that reaches this point is reported as a failure
    // with its status.
    if (response->status < 200 || response->status > 299) return LlmAnswer::failed(llm_status_failure(response->status));
    auto body = read_json_body(std::move(*response));
    if (!body) return LlmAnswer::failed(kLlmUnreadable);
    return LlmAnswer::body(std::move(*body));
}

}  // namespace vuo
