/*
 * Guards the comments on saved maps and counts the detections a map shows. register_map_comments
 * ties both to the registry: three hooks run around the create, update and delete of a comment,
 * and one command answers the dashboard. The create hook looks the map up first and stamps the
 * comment from it; the other two hooks compare the caller with the stored author, and on delete
 * also with the map's maker. The dashboard turns its arguments into filters, then walks the map's
 * layers with the caller's own context and tallies in memory, storing nothing.
 */
#include "modules/maps/hub.h"

#include <algorithm>
#include <set>

#include "kernel/engine/access.h"
#include "kernel/geom/geometry.h"
#include "kernel/registry/commands.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/maps/auto_feed.h"
#include "modules/maps/maps.h"

namespace vuo {

// On update a null pointer means the change leaves the body alone, so edits to other fields get
// through.
Result<void> check_comment_body(const Json* body) {
    if (!body || !body->is_string()) return {};
    const std::string& text = body->get_ref<const std::string&>();
    if (is_blank(text)) return invalid("write something before you post");
    // The limit counts the text as stored, untrimmed.
    if (code_point_length(text) > kMaxCommentChars)
        return invalid("a comment can be at most " + std::to_string(kMaxCommentChars) + " characters");
    return {};
}

Result<void> comment_before_create(const Context& ctx, NewDoc& doc) {
    auto body = doc.data.find("body");
    if (auto r = check_comment_body(body == doc.data.end() ? nullptr : &*body); !r) return r;
    auto workspace = doc.data.find("workspace");
    // A missing or non-text workspace becomes an empty id and takes the same lookup as any other,
    // so the refusal comes from get_doc.
    std::string map_id = workspace != doc.data.end() && workspace->is_string() ? workspace->get<std::string>() : "";
    auto map = get_doc(ctx, "workspaces", map_id);
    if (!map) return map.error();
    // Overwrites whatever the new data held, so a caller cannot choose the sensitivity of their
    // own comment.
    doc.data["sensitivity"] = whole_number_or_zero(map->data, "sensitivity");
    if (ctx.actor.user_id) doc.data["author"] = *ctx.actor.user_id;
    return {};
}

Result<void> comment_before_update(const Context& ctx, const Document& stored, Json& change) {
    // The mere presence of either key is refused, even when it repeats the stored value. This and
    // the body check come before the system test, so they bind the system actor too.
    if (change.contains("workspace") || change.contains("author"))
        return invalid("a comment cannot be moved to another map");
    auto body = change.find("body");
    if (auto r = check_comment_body(body == change.end() ? nullptr : &*body); !r) return r;
    if (ctx.actor.system) return {};
    auto author = doc_str(stored, "author");
    // With a user, the stored author must be that user; a comment without an author matches
    // nobody, since an empty optional never equals a filled one. Without a user, only a comment
    // that has no author may be changed.
    if (ctx.actor.user_id ? author == ctx.actor.user_id : !author) return {};
    return forbidden("you can only change your own comments");
}

Result<void> comment_before_delete(const Context& ctx, const Document& comment) {
    // Raised rights: the map's maker may tidy comments even after losing sight of the map.
    std::optional<std::string> maker;
    // A failed lookup is not an error here: maker stays empty and the author can still delete
    // their comment.
    if (auto map = get_doc(as_system(ctx), "workspaces", doc_str(comment, "workspace").value_or("")))
        maker = map->created_by;
    auto author = doc_str(comment, "author");
    const auto& user = ctx.actor.user_id;
    if (user && (author == user || maker == user)) return {};
    if (!user && (!author || !maker)) return {};
    // Wider than the update hook, which lets through the system actor but not a superadmin: a
    // superadmin may remove another person's comment, not reword it.
    if (ctx.actor.system || ctx.actor.superadmin) return {};
    return forbidden("you can only delete your own comments, or any comment on your own map");
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A value of the wrong type reads the same as a missing one, so callers have a single case to
// handle.
std::optional<std::string> text_member(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An unset optional sets no limit. A class list that is set but empty is a limit, and keeps
// nothing.
struct DashboardFilters {
    std::optional<std::vector<std::string>> classes;
    std::optional<double> min_score;
    std::optional<std::string> from, to;
    bool rows = false;

    bool keeps(const std::string& cls, const std::optional<double>& score, const std::string& day) const {
        if (classes && std::find(classes->begin(), classes->end(), cls) == classes->end()) return false;
        // Once a minimum is set, a detection without a score is dropped, even when the minimum is
        // 0.
        if (min_score && (!score || *score < *min_score)) return false;
        // Days compare as plain text, which follows the calendar because YYYY-MM-DD has a fixed
        // width: "2024-03-09" sorts before "2024-03-10". Both ends are included. An empty day
        // sorts before every date, so it fails a "from" but passes a "to".
        if (from && day < *from) return false;
        if (to && day > *to) return false;
        return true;
    }
};

Result<DashboardFilters> read_dashboard_filters(const Json& args) {
    DashboardFilters f;
    if (auto it = args.find("classes"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) return invalid("\"classes\" must be a list of names");
        // Items that are not texts are dropped, so [1, 2] gives an empty list and the dashboard
        // then counts nothing.
        f.classes = class_name_list(*it);
    }
    if (auto it = args.find("min_score"); it != args.end() && it->is_number()) {
        double score = it->get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(score >= 0 && score <= 1)) return invalid("\"min_score\" must be between 0 and 1");
        f.min_score = score;
    }
    // Each bound points into f, so the loop fills the filter directly. A blank text parses to no
    // day and leaves that end open.
    for (auto [name, bound] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
        auto text = text_member(args, name);
        if (!text) continue;
        auto day = parse_day_arg(text, name);
        if (!day) return day.error();
        *bound = *day;
    }
    auto rows = args.find("rows");
    // Only a JSON true turns rows on; 1 or "true" does not.
    f.rows = rows != args.end() && *rows == true;
    return f;
}

// The first of the three keys that holds a text decides. If that text is not a day, the source's
// creation day is used and the remaining keys are not tried.
std::string detection_day(const Json& properties, const Document& source) {
    if (auto text = first_text_property(properties, "acquired_at", "date", "datetime")) {
        auto day = parse_day_arg(text, "date");
        if (day && *day) return **day;
    }
    return source.created_at.size() >= 10 ? source.created_at.substr(0, 10) : "";
}

}  // namespace

Result<std::optional<std::string>> parse_day_arg(const std::optional<std::string>& text, const std::string& name) {
    if (!text) return std::optional<std::string>{};
    std::string_view t = trim_white(*text);
    if (t.empty()) return std::optional<std::string>{};
    // Starting from the length test keeps the loop from reading past a short text, and the loop
    // stops at the first mismatch. "2024-05-12T08:30" passes and is cut to its day; "2024-5-12T08"
    // fails at index 6, where a digit is due.
    bool day = t.size() >= 10;
    for (std::size_t i = 0; day && i < 10; ++i) day = (i == 4 || i == 7) ? t[i] == '-' : is_digit(t[i]);
    if (!day) return invalid("\"" + name + "\" must be a day written as YYYY-MM-DD");
    return std::optional<std::string>(std::string(t.substr(0, 10)));
}

// The order of the keys is their priority. An empty text counts as found and ends the search.
std::optional<std::string> first_text_property(const Json& properties, const char* a, const char* b, const char* c) {
    for (const char* key : {a, b, c})
        if (auto text = text_member(properties, key)) return text;
    return std::nullopt;
}

std::vector<std::string> class_name_list(const Json& list) {
    std::vector<std::string> names;
    if (list.is_array())
        for (const auto& item : list)
            if (item.is_string()) names.push_back(item.get<std::string>());
    return names;
}

// The map is sorted, so classes come out by name and days in date order, as in {"day":
// "2024-05-12", "count": 3}.
Json count_list(const std::map<std::string, std::int64_t>& counts, const char* key) {
    Json out = Json::array();
    for (const auto& [name, n] : counts) out.push_back(Json{{key, name}, {"count", n}});
    return out;
}

Result<Json> map_dashboard(const Context& ctx, const Json& args) {
    auto map = get_doc(ctx, "workspaces", text_member(args, "workspace").value_or(""));
    if (!map) return map.error();
    auto filters = read_dashboard_filters(args);
    if (!filters) return filters.error();

    std::set<std::string> seen;
    // all_classes is counted before the filters and the other two after them. Three "car"
    // detections scored 0.9, 0.4 and not at all, with a minimum of 0.5, give 3 in all_classes but
    // 1 in classes and in total.
    std::map<std::string, std::int64_t> counted_classes, all_classes, days;
    Json layers_out = Json::array();
    Json rows = Json::array();
    std::int64_t total = 0, skipped = 0;
    auto layers = map->data.find("layers");
    if (layers != map->data.end() && layers->is_array()) {
        for (const auto& layer : *layers) {
            if (!layer.is_object() || layer.value("type", Json()) != "source") continue;
            // A layer without the flag counts as visible; only a literal false hides it.
            if (auto visible = layer.find("visible"); visible != layer.end() && *visible == false) continue;
            auto source_id = text_member(layer, "source");
            // A source drawn by several layers is counted once, under the first visible one.
            // Otherwise its detections would be added to the total again for each layer.
            if (!source_id || !seen.insert(*source_id).second) continue;
            auto source = get_doc(ctx, "sources", *source_id);
            // A source that cannot be read does not fail the dashboard; it only raises
            // layers_skipped, as does a failed features command below.
            if (!source) {
                ++skipped;
                continue;
            }
            // The counts cover only the features this command returns under the limit, so for a
            // larger source they are not a full tally.
            auto answer = execute_command(ctx, "sources.features",
                                          Json{{"source", *source_id}, {"limit", kDashboardFeaturesPerSource}});
            if (!answer) {
                ++skipped;
                continue;
            }
            std::optional<std::string> name = text_member(layer, "name");
            if (!name) name = doc_str(*source, "name");
            const Json layer_name = name ? Json(*name) : Json();
            std::int64_t count = 0;
            const Json* features = answer->is_object() && answer->contains("features") ? &(*answer)["features"] : nullptr;
            if (features && features->is_array()) {
                for (const auto& feature : *features) {
                    const Json properties = feature.is_object() ? feature.value("properties", Json()) : Json();
                    auto cls = first_text_property(properties, "class", "label", "category");
                    // A feature with no class text is left out of every count, all_classes
                    // included. Past this point properties is known to be an object.
                    if (!cls) continue;
                    std::optional<double> score;
                    if (auto s = properties.find("score"); s != properties.end() && s->is_number()) score = s->get<double>();
                    const std::string day = detection_day(properties, *source);
                    ++all_classes[*cls];
                    if (!filters->keeps(*cls, score, day)) continue;
                    ++counted_classes[*cls];
                    ++days[day];
                    ++count;
                    // The cap stops the rows, not the counts. Four sources with 5,000 kept
                    // detections each fill it, and later ones still add to the totals.
                    if (filters->rows && rows.size() < kDashboardMaxRows) {
                        std::optional<Position> centre;
                        if (auto g = feature.find("geometry"); g != feature.end()) centre = shape_centre(*g);
                        rows.push_back(Json{{"layer", layer_name},
                                            {"class", *cls},
                                            {"score", score ? Json(*score) : Json()},
                                            {"day", day},
                                            {"longitude", centre ? Json(centre->x) : Json()},
                                            {"latitude", centre ? Json(centre->y) : Json()}});
                    }
                }
            }
            // A source with no kept detections is still listed, with a count of 0.
            layers_out.push_back(Json{{"source", *source_id}, {"name", layer_name}, {"count", count}});
            total += count;
        }
    }
    Json out{{"total", total},
             {"classes", count_list(counted_classes, "name")},
             {"all_classes", count_list(all_classes, "name")},
             {"layers", std::move(layers_out)},
             {"days", count_list(days, "day")},
             {"layers_skipped", skipped}};
    if (filters->rows) out["rows"] = std::move(rows);
    return out;
}

void register_map_comments(Registry& reg) {
    Resource r = new_resource("workspace_comments", "comment", "Map comments");
    r = resource_group(std::move(r), "maps");
    r = resource_help(std::move(r), "What people say about a map.");
    r = resource_read_permission(std::move(r), "workspaces:read");
    r = resource_parent(std::move(r), "workspace", "workspaces");
    r = resource_sort(std::move(r), "created_at", true);
    // The two read-only fields are filled by comment_before_create, from the caller and from the
    // map.
    r = resource_fields(std::move(r), {
        listed(required(ref_field("workspace", "workspaces"))),
        listed(required(long_field("body"))),
        read_only(listed(ref_field("author", "users"))),
        field_help(read_only(with_default(int_field("sensitivity"), 0)),
                   "Follows the map: people who may not open the map cannot read its comments"),
    });
    r = on_before_create(std::move(r), comment_before_create);
    r = on_before_update(std::move(r), comment_before_update);
    r = on_before_delete(std::move(r), comment_before_delete);
    add_resource(reg, std::move(r));

    Command dashboard = new_command("maps.dashboard", "Detections on a map", map_dashboard);
    dashboard = command_help(std::move(dashboard),
                             "Counts what the models found in the data layers of a map, by class, by layer and by "
                             "day, and (with rows) the rows themselves. Only layers you may read are counted.");
    dashboard = command_permission(std::move(dashboard), "maps:read");
    // The row limit in the help text repeats kDashboardMaxRows by hand, so the two must change
    // together.
    dashboard = command_args(std::move(dashboard), {
        field_help(required(ref_field("workspace", "workspaces")), "The saved map"),
        field_help(json_field("classes"), "Only these classes (a list of names)"),
        field_help(float_field("min_score"), "Only detections with at least this score, 0 to 1"),
        field_help(text_field("from"), "First day, as YYYY-MM-DD"),
        field_help(text_field("to"), "Last day, as YYYY-MM-DD"),
        field_help(bool_field("rows"), "Also return the rows, up to 20,000"),
    });
    add_command(reg, std::move(dashboard));
    on_event(reg, "job.succeeded", add_new_source_to_maps);
}

}  // namespace vuo
