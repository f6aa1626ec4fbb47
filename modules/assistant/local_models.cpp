/*
 * Finds the models an Ollama server on this computer offers, picks one and stores it in the shared
 * built-in profile that the assistant can use. The command checks who is asking, and
 * connect_local_model then lists, chooses, saves the profile and decides whether it becomes the
 * default. An empty optional stands for finding nothing to connect, which is kept apart from a
 * store error all the way up to the command's answer.
 */
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/org_lookup.h"
#include "kernel/engine/write.h"
#include "kernel/net/http_client.h"
#include "kernel/url.h"
#include "modules/assistant/llm.h"

namespace vuo {

namespace {

// Short, because the person waits for this answer and a server on the same machine replies quickly
// or not at all.
constexpr std::uint64_t kListSeconds = 2;
constexpr std::uint64_t kDefaultsLimit = 1000;
// Order is preference. "llama3.1" must stand before "llama3", since "llama3.1:8b" begins with both
// and would otherwise rank no higher than an older model.
constexpr const char* kFamilies[] = {"qwen3", "qwen2.5", "llama3.1", "llama3", "mistral", "gemma", "phi"};
constexpr const char* kOperatorOnly =
    "Only the operator of this app can use a model on this computer or network. Ask them, or use Claude.";
constexpr const char* kNoServer =
    "No model server was found on this computer. Install Ollama, pull a model such as qwen3, and try again.";

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, std::string_view head) { return text.rfind(head, 0) == 0; }

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

Json text_or_null(const Document& doc, const char* key) {
    auto it = doc.data.find(key);
    return it != doc.data.end() && it->is_string() ? *it : Json(nullptr);
}

// The caller is checked first because the work then runs under a system context, not with the
// caller's own rights.
Result<Json> connect_local_command(const Context& ctx, const Json&) {
    if (!ctx.actor.superadmin && !ctx.actor.system) return forbidden(kOperatorOnly);
    auto profile = connect_local_model(system_context(ctx.engine));
    if (!profile) return profile.error();
    // Finding no server is a normal answer with connected false, not an error. The same answer is
    // given when the server runs but offers no chat model.
    if (!*profile) return Json{{"connected", false}, {"message", kNoServer}};
    const Document& doc = **profile;
    return Json{{"connected", true},
                {"profile", doc.id},
                {"name", text_or_null(doc, "name")},
                {"model", text_or_null(doc, "model")}};
}

}  // namespace

// No value means the server could not be reached or its answer not read; an empty list means it
// answered but has no usable model. Entries without a string name are skipped without failing the
// rest.
std::optional<std::vector<std::string>> list_local_models_at(const std::string& base) {
    auto client = http_client(kListSeconds);
    if (!client) return std::nullopt;
    auto url = parse_url(base + "/api/tags");
    if (!url) return std::nullopt;
    OutboundRequest request;
    request.url = std::move(*url);
    auto response = client->send(request);
    if (!response) return std::nullopt;
    auto body = read_json_body(std::move(*response));
    if (!body || !body->is_object()) return std::nullopt;
    auto models = body->find("models");
    if (models == body->end() || !models->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const Json& entry : *models) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) continue;
        const std::string& text = name->get_ref<const std::string&>();
        // Embedding models cannot chat.
        if (text.find("embed") == std::string::npos) names.push_back(text);
    }
    return names;
}

std::optional<std::vector<std::string>> list_local_models() { return list_local_models_at(kOllamaBase); }

// The wanted model wins if it must be kept or is still installed; otherwise the first family with
// a match decides, then the first name listed. From "mistral:7b" and "qwen3:8b" it picks
// "qwen3:8b", because the family order counts before the list order.
std::optional<std::string> choose_local_model(const std::vector<std::string>& names,
                                              const std::optional<std::string>& wanted, bool keep_wanted) {
    if (wanted && keep_wanted) return wanted;
    if (wanted)
        for (const std::string& name : names)
            if (name == *wanted || name == *wanted + ":latest") return wanted;
    if (names.empty()) return std::nullopt;
    for (const char* family : kFamilies)
        for (const std::string& name : names)
            if (starts_with(name, family)) return name;
    return names.front();
}

// Can be run again: it updates the built-in profile if there is one and creates it otherwise.
// Nothing is written until a model has been chosen.
Result<std::optional<Document>> connect_local_model(const Context& ctx) {
    auto names = list_local_models();
    // This comes before the profile is looked at, so even a profile that points at another server
    // is left alone when Ollama does not answer.
    if (!names) return std::optional<Document>();
    auto existing = find_builtin_profile(*ctx.engine, kLocalModel);
    if (!existing) return existing.error();
    std::optional<std::string> wanted;
    bool keep_wanted = false;
    if (*existing) {
        const Json& data = (*existing)->data;
        auto base = data.find("base_url");
        // A profile pointed at another server (vLLM, say) keeps its model whatever Ollama lists.
        keep_wanted = base != data.end() && base->is_string() &&
                      without_trailing_slashes(base->get<std::string>()) != kOllamaChatBase;
        auto model = data.find("model");
        if (model != data.end() && model->is_string()) wanted = model->get<std::string>();
    }
    auto chosen = choose_local_model(*names, wanted, keep_wanted);
    if (!chosen) return std::optional<Document>();

    // An update touches only the model and the enabled flag, so the address, limits and write
    // settings someone has changed survive. The full set of values is used only on creation.
    Result<Document> saved = *existing
                                 ? update_doc(ctx, kProfilesKind, (*existing)->id,
                                              Json{{"model", *chosen}, {"enabled", true}})
                                 : create_doc(ctx, kProfilesKind,
                                              Json{{"name", kLocalModel},
                                                   {"builtin", true},
                                                   {"provider", "openai"},
                                                   {"base_url", kOllamaChatBase},
                                                   {"model", *chosen},
                                                   {"enabled", true},
                                                   {"allow_writes", true},
                                                   {"confirm_writes", true},
                                                   {"ask_before", "big_steps"},
                                                   {"max_tokens", 4096},
                                                   {"timeout_secs", 300}});
    if (!saved) return saved.error();

    auto defaults = find_shared_docs_by_field(*ctx.engine, kProfilesKind, "default", true, kDefaultsLimit);
    if (!defaults) return defaults.error();
    // Points into the list in defaults, which therefore has to stay alive and unchanged until the
    // provider has been read.
    const Document* other = nullptr;
    for (const Document& doc : *defaults)
        if (!doc.org && doc.id != saved->id) {
            other = &doc;
            break;
        }
    bool keep_other = false;
    if (other) {
        auto provider = other->data.find("provider");
        // Only the provider "offline" gives way. A default profile with no provider at all is kept
        // too.
        keep_other = provider == other->data.end() || *provider != Json("offline");
    }
    // Another shared profile with a real model (the configured one, say) stays the default.
    if (keep_other) return std::optional<Document>(std::move(*saved));
    auto made_default = update_doc(ctx, kProfilesKind, saved->id, Json{{"default", true}});
    if (!made_default) return made_default.error();
    return std::optional<Document>(std::move(*made_default));
}

// The permission is not enough by itself: the handler also refuses anyone who is neither
// superadmin nor the system.
Command register_connect_local() {
    return command_permission(
        command_help(new_command("assistant.connect_local", "Connect a model on this computer", connect_local_command),
                     "Finds a language model running on this computer (Ollama) and sets the assistant up to use it."),
        "llm_profiles:write");
}

}  // namespace vuo
