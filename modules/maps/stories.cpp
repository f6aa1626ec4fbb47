/*
 * Defines the stories resource, tests stories as they are saved, and moves them between draft and
 * published. check_story is hooked before create and update and goes through the scenes one by
 * one, borrowing the view and layer checks from layers.h. A person cannot set the published status
 * directly: publish_story writes as the system, which check_story lets through, and makes the
 * token that the public link carries. unpublish_story removes token and sharer together, so a
 * later publish starts with a new link.
 */
#include "modules/maps/stories.h"

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/maps/layers.h"
#include "modules/maps/maps.h"

namespace vuo {

namespace {

// Null counts as absent: in a change it stands for removing the member, so there is no value to
// check.
const Json* present(const Json& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return nullptr;
    return &*it;
}

bool seconds_good(const Json& seconds) {
    if (!seconds.is_number()) return false;
    double v = seconds.is_number_unsigned() ? static_cast<double>(seconds.get<std::uint64_t>()) : seconds.get<double>();
    return v > 0 && v <= 3600;
}

// The message of one scene's first fault, without the scene's number; a view fault already names it.
Result<void> check_scene(const Context& ctx, const Json& scene, std::size_t number) {
    const std::string prefix = "Scene " + std::to_string(number);
    auto fault = [&](const std::string& message) { return invalid(prefix + ": " + message); };
    if (!scene.is_object()) return fault("a scene must be an object");
    auto title = scene.find("title");
    if (title == scene.end() || !title->is_string() || is_blank(title->get_ref<const std::string&>()))
        return fault("every scene needs a title");
    // Measured in code points, so a letter stored as two UTF-8 bytes counts once.
    if (auto text = scene.find("text");
        text != scene.end() && text->is_string() && code_point_length(text->get_ref<const std::string&>()) > kMaxSceneTextChars)
        return fault("the text can be at most " + std::to_string(kMaxSceneTextChars) + " characters");
    if (const Json* view = present(scene, "view"))
        if (auto r = check_view(*view, prefix); !r) return r;
    // check_layers speaks only of layers, so the scene is put in front, as in: Scene 2: Layer
    // "roads": choose a source.
    if (const Json* layers = present(scene, "layers"))
        if (auto r = check_layers(ctx, *layers); !r) return fault(r.error().message);
    if (auto event = scene.find("event"); event != scene.end() && event->is_string()) {
        std::string id(trim_white(event->get_ref<const std::string&>()));
        if (!id.empty() && !get_doc(ctx, "world_events", id)) return fault("you cannot use that event");
    }
    if (const Json* seconds = present(scene, "seconds"); seconds && !seconds_good(*seconds))
        return fault("seconds must be a number from 1 to 3600");
    return {};
}

}  // namespace

// On update only the change arrives here, so one that leaves scenes out, such as a new title, does
// not have the stored scenes tested again. Scenes that are sent are tested in order until the
// first fault.
Result<void> check_story(const Context& ctx, const Json& data) {
    // Only the publish action, which writes as the system, may publish.
    if (auto status = data.find("status"); status != data.end() && *status == "published" && !ctx.actor.system)
        return invalid("Use the Publish action to publish a story.");
    const Json* scenes = present(data, "scenes");
    if (!scenes) return {};
    if (!scenes->is_array() || scenes->empty() || scenes->size() > kMaxStoryScenes)
        return invalid("A story needs between 1 and " + std::to_string(kMaxStoryScenes) + " scenes");
    std::size_t number = 0;
    for (const auto& scene : *scenes)
        if (auto r = check_scene(ctx, scene, ++number); !r) return r;
    return {};
}

// Loads the map through the engine because get_doc would refuse a private map to someone without
// access, and the story would then seem to have no private map. Both publishing and public_story
// depend on the answer.
bool story_map_is_private(const Context& ctx, const Document& story) {
    auto map_id = doc_str(story, "workspace");
    if (!map_id || map_id->empty()) return false;
    auto map = load_doc(*ctx.engine, "workspaces", *map_id);
    if (!map || !*map) return false;
    return doc_str(**map, "sharing") == std::optional<std::string>("private");
}

// As with maps, only the link's fingerprint is stored; a published story keeps its link unseen.
Result<Json> publish_story(const Context& ctx, const Document& story, const Json&) {
    auto scenes = story.data.find("scenes");
    if (scenes == story.data.end() || !scenes->is_array() || scenes->empty())
        return invalid("Add at least one scene before publishing.");
    if (story_map_is_private(ctx, story))
        return invalid("this story belongs to a map that is only for some people; open the map to the organization "
                       "before publishing");
    // A stored token means a link already exists. Only the status is written, so that link keeps
    // working and public_shared_by stays as it was. The answer carries no token, as only its
    // digest is known here.
    if (auto token = story.data.find("public_token"); token != story.data.end() && token->is_string()) {
        auto stored = update_doc(as_system(ctx), "stories", story.id, Json{{"status", "published"}});
        if (!stored) return stored.error();
        return Json{{"published", true}};
    }
    // The plain token leaves in this answer; the story gets the digest, which find_by_public_token
    // compares with that of the token a visitor brings.
    const std::string secret = new_token();
    Json change{{"status", "published"}, {"public_token", sha256_hex(secret)}};
    // Taken from ctx rather than as_system(ctx), because the link acts with this person's rights.
    // Without a user id null is stored, and sharer_context then refuses the link.
    change["public_shared_by"] = ctx.actor.user_id ? Json(*ctx.actor.user_id) : Json();
    auto stored = update_doc(as_system(ctx), "stories", story.id, change);
    if (!stored) return stored.error();
    return Json{{"token", secret}};
}

// Clearing the digest along with the status ends the old link for good: with the status alone
// changed, the next publish would find the token and revive it.
Result<Json> unpublish_story(const Context& ctx, const Document& story, const Json&) {
    auto stored = update_doc(as_system(ctx), "stories", story.id,
                             Json{{"status", "draft"}, {"public_token", nullptr}, {"public_shared_by", nullptr}});
    if (!stored) return stored.error();
    return Json{{"published", false}};
}

void register_stories(Registry& reg) {
    // Each step takes the resource by move and returns it, so its result must be assigned back to
    // r before the next one.
    Resource r = new_resource("stories", "story", "Stories");
    r = resource_group(std::move(r), "maps");
    r = resource_help(std::move(r),
                      "A guided tour of the map: one scene after another, each with a view, a short text and its layers.");
    r = resource_parent(std::move(r), "workspace", "workspaces");
    r = resource_title_field(std::move(r), "title");
    r = resource_fields(std::move(r), {
        searched(listed(required(text_field("title")))),
        field_help(searched(long_field("summary")), "What the story is about"),
        file_field("cover"),
        field_help(ref_field("workspace", "workspaces"), "The map this story was made for. It shows on that map's Story tab."),
        field_help(required(json_field("scenes")),
                   "1 to " + std::to_string(kMaxStoryScenes) +
                       " scenes: {title, text, view: {center, zoom}, layers, event, seconds}"),
        field_help(listed(with_default(enum_field("status", {"draft", "published"}), "draft")),
                   "Use Publish to make a story public"),
        field_help(read_only(text_field("public_token")), "The fingerprint of the public link, once published"),
        field_help(read_only(ref_field("public_shared_by", "users")),
                   "Who published it: the story opens through its link with that person's rights"),
    });
    // Creation passes the whole new document to check_story; the update hook below passes just the
    // change.
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) { return check_story(ctx, doc.data); });
    r = on_before_update(std::move(r),
                         [](const Context& ctx, const Document&, Json& change) { return check_story(ctx, change); });
    r = resource_actions(std::move(r), {
        action_help(new_action("publish", "Publish", publish_story),
                    "Anyone with the link can watch this story, without signing in."),
        action_help(new_action("unpublish", "Unpublish", unpublish_story), "The public link stops working."),
    });
    add_resource(reg, std::move(r));
}

}  // namespace vuo
