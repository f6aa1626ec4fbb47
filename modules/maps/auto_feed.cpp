#include "modules/maps/auto_feed.h"

#include "kernel/engine/access.h"
#include "kernel/text.h"

namespace vuo {

namespace {

bool filled_text(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
}

bool has_criterion(const Json& filter) {
    if (!filter.is_object()) return false;
    if (auto tags = filter.find("tags"); tags != filter.end() && tags->is_array())
        for (const auto& tag : *tags)
            if (tag.is_string() && !is_blank(tag.get_ref<const std::string&>())) return true;
    return filled_text(filter, "text") || filled_text(filter, "kind");
}

}  // namespace

Result<void> check_auto_feed_fields(const Json& data) {
    if (auto filters = data.find("auto_filters"); filters != data.end() && !filters->is_null()) {
        if (!filters->is_array()) return invalid("the filters must be a list");
        if (filters->size() > kMaxAutoFilters)
            return invalid("a map can have at most " + std::to_string(kMaxAutoFilters) + " filters");
        std::size_t number = 0;
        for (const auto& filter : *filters) {
            ++number;
            if (!has_criterion(filter))
                return invalid("Filter " + std::to_string(number) +
                               " needs a tag, some words from the name, or a kind of data");
        }
    }
    if (auto models = data.find("auto_models"); models != data.end() && !models->is_null()) {
        bool good = models->is_array() && models->size() <= kMaxAutoModels;
        if (good)
            for (const auto& id : *models) good = good && id.is_string();
        if (!good) return invalid("choose at most " + std::to_string(kMaxAutoModels) + " models, by id");
    }
    return {};
}

Result<void> check_auto_models(const Context& ctx, Json& change, const Document* stored) {
    if (!change.is_object() || (!change.contains("auto_filters") && !change.contains("auto_models"))) return {};
    Json models = change.contains("auto_models") ? change["auto_models"]
                  : stored && stored->data.contains("auto_models") ? stored->data["auto_models"]
                                                                    : Json();
    if (models.is_array() && !models.empty() && !ctx.actor.system) {
        // A token narrowed to a few rights must not start runs that later act with all of the person's.
        if (ctx.actor.token_limited)
            return forbidden("models that run by themselves cannot be chosen with a limited access token");
        if (auto r = require_permission(ctx, "models:write"); !r) return r;
        for (const auto& id : models)
            if (id.is_string() && !get_doc(ctx, "models", id.get<std::string>()))
                return invalid("you cannot use one of those models");
    }
    if (ctx.actor.user_id) change["auto_run_as"] = *ctx.actor.user_id;
    else change.erase("auto_run_as");
    return {};
}

}  // namespace vuo
