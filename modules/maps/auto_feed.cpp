/*
 * Checks what a map may ask to take in by itself, and adds freshly loaded sources to the maps that
 * asked for them. check_auto_feed_fields judges the shape of the filters and models;
 * check_auto_models judges the saver's rights and records the person the runs act as. Later a
 * finished ingest job leads add_new_source_to_maps from the event to the job, its source and the
 * organisation's maps. Layers are written with the system context, models run as the recorded
 * person, and a map that cannot be changed is logged without stopping the rest.
 */
#include "modules/maps/auto_feed.h"

#include <algorithm>
#include <iostream>

#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/registry/actions.h"
#include "kernel/text.h"

namespace vuo {

namespace {

bool filled_text(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
}

// Blank tags and tags that are not text do not count: {"tags": [" "]} alone fails, but passes once
// "text" is "flood". The check matters because auto_filter_matches lets a filter without criteria
// match every source.
bool has_criterion(const Json& filter) {
    if (!filter.is_object()) return false;
    if (auto tags = filter.find("tags"); tags != filter.end() && tags->is_array())
        for (const auto& tag : *tags)
            if (tag.is_string() && !is_blank(tag.get_ref<const std::string&>())) return true;
    return filled_text(filter, "text") || filled_text(filter, "kind");
}

}  // namespace

Result<void> check_auto_feed_fields(const Json& data) {
    // A null value passes unchecked, just like a missing key.
    if (auto filters = data.find("auto_filters"); filters != data.end() && !filters->is_null()) {
        if (!filters->is_array()) return invalid("the filters must be a list");
        if (filters->size() > kMaxAutoFilters)
            return invalid("a map can have at most " + std::to_string(kMaxAutoFilters) + " filters");
        // Counted from 1 for the message, so a bad second entry is reported as "Filter 2".
        std::size_t number = 0;
        for (const auto& filter : *filters) {
            ++number;
            if (!has_criterion(filter))
                return invalid("Filter " + std::to_string(number) +
                               " needs a tag, some words from the name, or a kind of data");
        }
    }
    if (auto models = data.find("auto_models"); models != data.end() && !models->is_null()) {
        // The size is read only once the value is known to be a list. Whether the ids name usable
        // models is left to check_auto_models.
        bool good = models->is_array() && models->size() <= kMaxAutoModels;
        if (good)
            for (const auto& id : *models) good = good && id.is_string();
        if (!good) return invalid("choose at most " + std::to_string(kMaxAutoModels) + " models, by id");
    }
    return {};
}

// Works on the models that will be in force after the change: those in the change, else the stored
// ones, else none. A change that names only the filters still has the stored models checked,
// because its saver becomes the person they run as.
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
        // Each id is read with the saver's own context, so a model hidden from them and one that
        // does not exist get the same answer. Entries that are not text are refused by
        // check_auto_feed_fields instead.
        for (const auto& id : models)
            if (id.is_string() && !get_doc(ctx, "models", id.get<std::string>()))
                return invalid("you cannot use one of those models");
    }
    // The person is taken from the context and never from the submitted data: a value sent in the
    // change is overwritten, or removed when no user is acting.
    if (ctx.actor.user_id) change["auto_run_as"] = *ctx.actor.user_id;
    else change.erase("auto_run_as");
    return {};
}

std::vector<std::string> normalized_tags(const Json& tags) {
    std::vector<std::string> out;
    if (!tags.is_array()) return out;
    for (const auto& tag : tags) {
        if (!tag.is_string()) continue;
        std::string_view trimmed = trim_white(tag.get_ref<const std::string&>());
        if (!trimmed.empty()) out.push_back(unicode_lower(trimmed));
    }
    return out;
}

std::optional<std::string> result_source_id(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    auto it = result.find("source");
    if (it == result.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The criteria within one filter must all hold, while add_source_to_map needs just one matching
// filter. Criteria that are absent or blank ask for nothing.
bool auto_filter_matches(const Json& filter, const Document& source) {
    if (!filter.is_object()) return true;
    if (auto wanted = filter.find("tags"); wanted != filter.end()) {
        auto have = normalized_tags(source.data.value("tags", Json()));
        // Every wanted tag must be on the source, which may carry more: " Flood " and "2024" match
        // a source tagged flood, 2024 and coast.
        for (const auto& tag : normalized_tags(*wanted))
            if (std::find(have.begin(), have.end(), tag) == have.end()) return false;
    }
    if (auto text = filter.find("text"); text != filter.end() && text->is_string()) {
        std::string_view words = trim_white(text->get_ref<const std::string&>());
        if (!words.empty()) {
            // The words are looked for as one run of characters, in any letter case: "flood" is
            // found in "Coastal Floodplain", but "plain coastal" is not. A source without a name
            // is compared as empty text.
            auto name = doc_str(source, "name");
            if (unicode_lower(name.value_or("")).find(unicode_lower(words)) == std::string::npos) return false;
        }
    }
    // The kind is compared exactly, without trimming or lower-casing, and a source that has no
    // kind fails.
    if (auto kind = filter.find("kind"); kind != filter.end() && kind->is_string() && !kind->get_ref<const std::string&>().empty())
        if (doc_str(source, "kind") != kind->get<std::string>()) return false;
    return true;
}

namespace {

// Any layer that draws the source counts, whether it was added by hand or automatically.
bool shows_source(const Json& layers, const std::string& source_id) {
    if (!layers.is_array()) return false;
    for (const auto& layer : layers)
        if (layer.is_object())
            if (auto s = layer.find("source"); s != layer.end() && *s == source_id) return true;
    return false;
}

// True when the map must be left alone: it already shows the source, is archived, has no room or
// has no filters. A map with 99 layers can still take one, which brings it to the limit of 100.
// add_source_to_map asks this of both the listed and the freshly read map.
bool passed_over(const Document& map, const std::string& source_id) {
    const Json layers = map.data.value("layers", Json());
    if (shows_source(layers, source_id)) return true;
    if (map.data.value("archived", Json()) == true) return true;
    if (layers.is_array() && layers.size() >= kMaxAutoFeedLayers) return true;
    const Json filters = map.data.value("auto_filters", Json());
    return !filters.is_array() || filters.empty();
}

Json automatic_layer(const Document& source) {
    auto name = doc_str(source, "name");
    // A shorter source id is used whole. Since passed_over refuses a source the map already shows,
    // the same source does not get this layer id twice.
    return Json{{"id", "auto-" + source.id.substr(0, 12)},
                {"name", name ? *name : "New data"},
                {"type", "source"},
                {"source", source.id},
                {"visible", true}};
}

// The person is looked up again at each run, so a person disabled since choosing the models no
// longer lends their rights. None also covers a failed lookup.
std::optional<Context> auto_run_context(const Context& ctx, const Document& map) {
    auto person = doc_str(map, "auto_run_as");
    if (!person) return std::nullopt;
    auto user = load_doc(*ctx.engine, "users", *person);
    if (!user || !*user || doc_str(**user, "status") != std::optional<std::string>("active")) return std::nullopt;
    auto actor = actor_for_user(*ctx.engine, **user);
    if (!actor) return std::nullopt;
    return Context{*actor, ctx.engine};
}

}  // namespace

std::string auto_model_output_name(const Document& map, const std::string& source_id) {
    return doc_str(map, "name").value_or("Map") + " \u00b7 " + source_id.substr(0, 6);
}

// Each model is tried by itself: a failure is reported as an event and the next model still gets
// its turn. Models of one map share the output name, made from the map and the source.
void run_auto_models(const Context& ctx, const Document& map, const std::string& source_id) {
    auto models = map.data.find("auto_models");
    if (models == map.data.end() || !models->is_array() || models->empty()) return;
    const auto person = auto_run_context(ctx, map);
    const std::string output_name = auto_model_output_name(map, source_id);
    for (const auto& model : *models) {
        if (!model.is_string()) continue;
        std::string error;
        // With no person there are no rights to run under, so nothing is started and every model
        // is reported as failed.
        if (!person) error = "the person who chose these models is gone or disabled";
        else if (auto ran = run_action(*person, "models", model.get<std::string>(), "infer",
                                       Json{{"source", source_id}, {"output_name", output_name}});
                 !ran)
            error = ran.error().message;
        if (error.empty()) continue;
        emit_event(ctx, "workspaces.auto_run_failed",
                   Json{{"workspace", map.id}, {"source", source_id}, {"model", model}, {"error", error}});
    }
}

bool add_source_to_map(const Context& system, const Document& listed, const Document& source) {
    // A cheap first pass over the listed copy; only a map that passes it and has a matching filter
    // is read again.
    if (passed_over(listed, source.id)) return false;
    const Json filters = listed.data.value("auto_filters", Json::array());
    if (std::none_of(filters.begin(), filters.end(), [&](const Json& f) { return auto_filter_matches(f, source); }))
        return false;
    // The change goes on the layers as they are now, not as they were listed.
    auto current = load_doc(*system.engine, "workspaces", listed.id);
    // Only a starting value: every path that reaches the check below has replaced it.
    Result<Document> changed = not_found("not found");
    if (current && *current && !passed_over(**current, source.id)) {
        Json layers = (**current).data.value("layers", Json::array());
        if (!layers.is_array()) layers = Json::array();
        layers.push_back(automatic_layer(source));
        changed = update_doc(system, "workspaces", listed.id, Json{{"layers", std::move(layers)}});
    } else if (!current) {
        changed = current.error();
    } else {
        // The map has gone, or meanwhile got the source, filled up, been archived or lost its
        // filters. That is no error, so nothing is logged.
        return false;
    }
    if (!changed) {
        std::cerr << "could not add source " << source.id << " to map " << listed.id << ": " << changed.error().message
                  << std::endl;
        return false;
    }
    return true;
}

Result<void> add_new_source_to_maps(const Context& ctx, const Event& event) {
    // Other kinds of job and events without an organisation are ignored without an error.
    if (!event.data.is_object() || event.data.value("kind", Json()) != "ingest.file" || !event.org) return {};
    auto job_id = event.data.find("id");
    auto job = load_doc(*ctx.engine, "jobs", job_id != event.data.end() && job_id->is_string() ? job_id->get<std::string>() : "");
    // A failed read is returned as an error, while a job that is not there simply ends the work.
    if (!job) return job.error();
    if (!*job) return {};
    auto source_id = result_source_id((**job).data.value("result", Json()));
    if (!source_id) return {};
    // Acting inside the job's organisation keeps every other organisation's maps out of the listing.
    const Context system = system_for(ctx, event.org, std::nullopt);
    auto source = get_doc(system, "sources", *source_id);
    if (!source) return {};
    auto maps = list_docs(system, "workspaces", set_limit(ListQuery{}, kMaxAutoFeedMaps));
    if (!maps) return maps.error();
    // The models run only for a map that has just gained the layer, so a repeated event finds the
    // source already shown and starts no second run.
    for (const auto& map : maps->items)
        if (add_source_to_map(system, map, *source)) run_auto_models(ctx, map, source->id);
    return {};
}

}  // namespace vuo
