/*
 * Answers visitors who hold a public link with a shared map, the features of one of its source
 * layers, or a published story. The token leads to a document through its digest; the document
 * must still qualify, and the person in public_shared_by must be active. From there two contexts
 * are in play: the visitor's supplies only the engine, while get_doc is asked with the sharer's,
 * so what that person can no longer read is withheld. open_shared_map does this for both map
 * commands, and public_story runs its own tests.
 */
#include "modules/maps/public.h"

#include <algorithm>

#include "kernel/accounts/secrets.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/features/geojson.h"
#include "kernel/registry/registry.h"
#include "modules/maps/basemap.h"
#include "modules/maps/events.h"
#include "modules/maps/maps.h"

namespace vuo {

namespace {

constexpr std::size_t kPublicTokenBytes = 68;
constexpr std::int64_t kMaxPublicFeatures = 5000;

// The same wording serves unknown tokens, private maps and unreadable sources, so the answer does
// not tell a visitor which test failed.
Error link_not_valid() { return not_found("this link is not valid"); }

std::string token_arg(const Json& args) {
    auto it = args.find("token");
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// A link acts as the person who made it, so it never shows more than they may still see.
Result<Context> sharer_context(const Context& ctx, const Document& doc) {
    auto user_id = doc_str(doc, "public_shared_by");
    if (!user_id) return link_not_valid();
    auto user = load_doc(*ctx.engine, "users", *user_id);
    if (!user) return user.error();
    // Any status but "active" closes the links this person has made.
    if (!*user || doc_str(**user, "status") != std::optional<std::string>("active")) return link_not_valid();
    auto actor = actor_for_user(*ctx.engine, **user);
    if (!actor) return link_not_valid();
    return Context{*actor, ctx.engine};
}

// Two absent organizations count as equal, which is why public_features also tests map.org by
// itself.
bool same_org(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

std::int64_t feature_limit(const Json& args) {
    auto it = args.find("limit");
    if (it == args.end() || !it->is_number_integer()) return kMaxPublicFeatures;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxPublicFeatures));
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, kMaxPublicFeatures);
}

}  // namespace

Result<Document> find_by_public_token(Engine& engine, const std::string& kind, const std::string& token) {
    if (token.size() != kPublicTokenBytes || token.rfind("vuo_", 0) != 0) return link_not_valid();
    auto found = find_docs_by_field(engine, kind, "public_token", Json(sha256_hex(token)), 1);
    if (!found) return found.error();
    if (found->empty()) return link_not_valid();
    return std::move(found->front());
}

Result<SharedMap> open_shared_map(const Context& ctx, const std::string& token) {
    auto map = find_by_public_token(*ctx.engine, "workspaces", token);
    if (!map) return map.error();
    if (whole_number_or_zero(map->data, "sensitivity") > 0) return link_not_valid();
    if (doc_str(*map, "sharing") == std::optional<std::string>("private")) return link_not_valid();
    auto sharer = sharer_context(ctx, *map);
    if (!sharer) return sharer.error();
    // Asked on each opening with the sharer's rights, so withdrawing that person's access closes
    // the link without touching the token. map->id is needed here, before the move below.
    if (!get_doc(*sharer, "workspaces", map->id)) return link_not_valid();
    return SharedMap{std::move(*map), std::move(*sharer)};
}

// Works as a list of what may leave: stored members that are not named, such as public_shared_by,
// stay out of the answer, and a named but missing one appears as null so the shape stays the same.
Json public_fields(const Document& doc, const std::vector<std::string>& names) {
    Json out = Json::object();
    for (const auto& name : names) {
        auto it = doc.data.is_object() ? doc.data.find(name) : doc.data.end();
        out[name] = doc.data.is_object() && it != doc.data.end() ? *it : Json();
    }
    out["updated_at"] = doc.updated_at;
    return out;
}

Result<Json> public_workspace(const Context& ctx, const Json& args) {
    auto shared = open_shared_map(ctx, token_arg(args));
    if (!shared) return shared.error();
    Json out = public_fields(shared->map, {"name", "description", "view", "basemap", "layers", "notes", "tags"});
    auto basemap = resolve_basemap(shared->sharer, shared->map);
    // The stored basemap value is replaced by the resolved one. When resolving fails the visitor
    // gets null and still receives the map.
    out["basemap"] = basemap ? *basemap : Json();
    return out;
}

// The visitor names a layer, not a source, so only sources that the shared map itself draws can be
// asked for. The refusals must come before list_features, which gets the engine and no actor and
// so cannot test a person's rights.
Result<Json> public_features(const Context& ctx, const Json& args) {
    auto shared = open_shared_map(ctx, token_arg(args));
    if (!shared) return shared.error();
    const Document& map = shared->map;
    auto layer_arg = args.find("layer");
    const Json wanted = layer_arg != args.end() ? *layer_arg : Json();
    // Points into the layers of shared->map, which has to outlive it.
    const Json* layer = nullptr;
    if (auto layers = map.data.find("layers"); layers != map.data.end() && layers->is_array())
        for (const auto& l : *layers)
            if (l.is_object() && l.value("id", Json()) == wanted && l.value("type", Json()) == "source") {
                layer = &l;
                break;
            }
    if (!layer) return link_not_valid();
    auto source_value = layer->find("source");
    const std::string source_id =
        source_value != layer->end() && source_value->is_string() ? source_value->get<std::string>() : "";
    auto source = load_doc(*ctx.engine, "sources", source_id);
    if (!source) return source.error();
    if (!*source) return link_not_valid();
    if (!same_org((*source)->org, map.org)) return link_not_valid();
    if (auto level = (*source)->data.find("sensitivity");
        level != (*source)->data.end() && level->is_number_integer() && *level != 0)
        return link_not_valid();
    // list_features searches within one organization, and map.org is dereferenced for it below.
    if (!map.org) return link_not_valid();
    // The sharer must still be allowed to read the source, clearance included.
    if (!get_doc(shared->sharer, "sources", source_id)) return link_not_valid();

    std::optional<FeatureBox> box;
    // Missing or null means no area limit, whereas a box that read_bbox_filter refuses ends the
    // request with its error.
    if (auto bbox = args.find("bbox"); bbox != args.end() && !bbox->is_null()) {
        auto area = read_bbox_filter(*bbox);
        if (!area) return area.error();
        box = FeatureBox{(*area)[0], (*area)[1], (*area)[2], (*area)[3]};
    }
    auto features = list_features(*ctx.engine, *map.org, source_id, box,
                                  static_cast<std::uint64_t>(feature_limit(args)), 0);
    if (!features) return features.error();
    return feature_collection(*features);
}

Result<Json> public_story(const Context& ctx, const Json& args) {
    auto story = find_by_public_token(*ctx.engine, "stories", token_arg(args));
    if (!story) return story.error();
    if (doc_str(*story, "status") != std::optional<std::string>("published")) return link_not_valid();
    if (story_map_is_private(ctx, *story)) return link_not_valid();
    auto sharer = sharer_context(ctx, *story);
    if (!sharer) return sharer.error();

    Json scenes = Json::array();
    if (auto stored = story->data.find("scenes"); stored != story->data.end() && stored->is_array()) {
        for (const auto& scene : *stored) {
            Json out = scene;
            std::string event_id;
            if (scene.is_object())
                if (auto e = scene.find("event"); e != scene.end() && e->is_string()) event_id = e->get<std::string>();
            // Stays null unless the event loads, belongs to the story's organization and is
            // readable by the sharer. The scene is kept either way, with its event id replaced by
            // the feature or by null.
            Json feature;
            auto event = load_doc(*ctx.engine, "world_events", event_id);
            if (event && *event && same_org((**event).org, story->org) && get_doc(*sharer, "world_events", event_id))
                feature = event_feature(**event);
            if (out.is_object()) out["event"] = std::move(feature);
            scenes.push_back(std::move(out));
        }
    }
    Json out = public_fields(*story, {"title", "summary"});
    out["scenes"] = std::move(scenes);
    return out;
}

void register_public_maps(Registry& reg) {
    const Field token = required(text_field("token"));
    auto command = [&](std::string name, std::string title, std::string help, CommandHandler handler,
                       std::vector<Field> args) {
        Command c = new_command(std::move(name), std::move(title), std::move(handler));
        c = command_help(std::move(c), std::move(help));
        c = command_args(std::move(c), std::move(args));
        // No permission is set on these three commands; the tests inside their handlers are what
        // limits the answer.
        c.public_ = true;
        add_command(reg, std::move(c));
    };
    command("maps.public_workspace", "Open a shared map", "The shared map behind a public link.", public_workspace,
            {token});
    command("maps.public_features", "Features of a shared map layer",
            "The features of one data layer of a shared map, as GeoJSON.", public_features,
            {token, field_help(required(text_field("layer")), "The layer id"),
             field_help(json_field("bbox"), "Only features in this area: west, south, east, north"),
             field_help(int_field("limit"), "At most 5,000")});
    command("maps.public_story", "Open a published story",
            "The published story behind a public link, with each scene's event included.", public_story, {token});
}

}  // namespace vuo
