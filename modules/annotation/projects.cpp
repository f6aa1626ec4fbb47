/*
 * Declares labeling projects and keeps each one consistent with its labels. The declaration ties
 * the checks to the life of a project: creating one checks its data and then makes the source for
 * approved labels, changing one compares new classes with the labels already stored, and deleting
 * one removes its labels and manual tasks. The label counts come from a single grouped query,
 * which serves both the stored stats and the check that no class in use is dropped. Complete and
 * reopen share one status writer.
 */
#include "modules/annotation/projects.h"

#include <set>

#include "kernel/browse/browse.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/text.h"

namespace vuo {

namespace {

constexpr const char* kClassesHelp =
    "A list like [{\"name\": \"Building\", \"shape\": \"polygon\", \"color\": \"#2b8a3e\"}]. Shape is polygon, line, "
    "point, box or tag. Add \"role\": \"area\" to a polygon or box class that only marks a work area (the places "
    "where every object was marked); it is never learned as an object.";
// The refusal texts in check_label_classes spell out 50 and 60, so a new limit has to be written
// there too.
constexpr std::size_t kMaxClasses = 50;
constexpr std::size_t kMaxClassName = 60;
// The most documents one look-up in remove_project_children brings into memory.
constexpr std::uint64_t kChildBatch = 500;

// Null when `object` is no object or lacks the key. A stored JSON null still gives a pointer, so
// callers test is_null() where null should count as absent. The pointer leads into `object` and
// lasts only while that stays unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A missing, null or non-text source passes, so a project can do without one. The look-up runs in
// the caller's own context, and its error is handed on as it is.
Result<void> check_source_ref(const Context& ctx, const Json* source) {
    if (!source || !source->is_string()) return {};
    if (auto found = get_doc(ctx, "sources", source->get<std::string>()); !found) return found.error();
    return {};
}

}  // namespace

bool is_colour_text(std::string_view text) {
    // The length is tested first, so text[0] is not read from an empty text. "#2b8" has 4
    // characters and "#2b8a3e" has 7; "#2b8a" has 5 and is refused.
    if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (!is_hex(text[i])) return false;
    return true;
}

// Stops at the first fault, taking the classes in list order. Nothing is rewritten: the name is
// trimmed for the tests alone, so code that compares stored names has to trim them again, as
// check_project_change does.
Result<void> check_label_classes(const Json* classes) {
    const Error not_a_list = invalid(std::string("classes: ") + kClassesHelp);
    if (!classes || !classes->is_array()) return not_a_list;
    // An empty list gets the message about the count, while a missing or non-list value gets the
    // help text with an example.
    if (classes->empty() || classes->size() > kMaxClasses) return invalid("A project needs between 1 and 50 classes.");
    static const std::set<std::string> kKeys = {"color", "description", "name", "role", "shape"};
    static const std::set<std::string> kShapes = {"box", "line", "point", "polygon", "tag"};
    std::set<std::string> seen;
    for (const Json& c : *classes) {
        if (!c.is_object()) return not_a_list;
        for (const auto& item : c.items())  // members come in ascending order
            if (!kKeys.count(item.key()))
                return invalid("A class cannot have \"" + item.key() +
                               "\". Use name, color, shape, description and role.");
        const Json* name_value = member(c, "name");
        const std::string name =
            name_value && name_value->is_string() ? std::string(trim_white(name_value->get_ref<const std::string&>())) : "";
        // Counted in code points after trimming, so " Building " is 8 long and a letter that takes
        // several bytes counts once. A name of nothing but white space has length 0 and is
        // refused.
        const std::size_t length = code_point_length(name);
        if (!name_value || !name_value->is_string() || length < 1 || length > kMaxClassName)
            return invalid("Every class needs a name of up to 60 characters.");
        const Json* shape = member(c, "shape");
        // The comparison is exact, so "Polygon" is refused. Past this point `shape` is known to be
        // a text, which the role check below relies on when it takes a reference to it.
        if (!shape || !shape->is_string() || !kShapes.count(shape->get<std::string>()))
            return invalid("The shape of class \"" + name + "\" must be one of: polygon, line, point, box, tag.");
        if (const Json* colour = member(c, "color"); colour && !colour->is_null())
            if (!colour->is_string() || !is_colour_text(colour->get_ref<const std::string&>()))
                return invalid("The colour of class \"" + name + "\" must look like #2b8a3e.");
        if (const Json* role = member(c, "role"); role && role->is_string()) {
            const std::string& r = role->get_ref<const std::string&>();
            const std::string& s = shape->get_ref<const std::string&>();
            // A work area has to enclose something, so line, point and tag are refused here. The
            // role "object" goes with every shape.
            if (r == "area") {
                if (s != "polygon" && s != "box")
                    return invalid("Class \"" + name + "\" marks a work area, so its shape must be polygon or box.");
            } else if (r != "object") {
                return invalid("The role of class \"" + name + "\" must be \"object\" or \"area\".");
            }
        }
        if (const Json* d = member(c, "description"); d && !d->is_null() && !d->is_string())
            return invalid("The description of class \"" + name + "\" must be text.");
        // Compared in lower case after trimming, so "Road" and " road" clash. The message shows
        // the later of the two names as it was typed, without the outer spaces.
        if (!seen.insert(unicode_lower(name)).second)
            return invalid("Two classes are called \"" + name + "\". Give each class its own name.");
    }
    return {};
}

// An empty text counts as no picture. Whatever makes the look-up fail, the caller gets one message
// that names the field.
Result<void> check_project_picture(const Context& ctx, const Json* picture) {
    if (!picture || !picture->is_string() || picture->get_ref<const std::string&>().empty()) return {};
    if (!get_doc(ctx, "files", picture->get<std::string>())) return invalid("picture: there is no such stored file");
    return {};
}

// Gives an object of value to count. Three labels with the statuses "approved", "approved" and
// none come out as {"approved": 2, "unknown": 1}. A value nobody uses has no entry, so readers
// must not expect a zero for it.
Result<Json> count_labels_by(const Context& ctx, const std::string& kind, const Document& project,
                             const std::string& field) {
    Json counts = Json::object();
    // Documents are matched by organisation, so a project without one has nothing to count and
    // gets an empty object.
    if (!project.org) return counts;
    // The field name becomes part of the SQL text as a JSON path, so it has to pass this test
    // before the statement is built. The organisation and the project id are bound as parameters
    // instead.
    if (!is_plain_name(field)) return invalid("bad field name: " + field);
    const std::string sql = "SELECT json_extract(data, " + sql_text_literal("$." + field) +
                            "), COUNT(*) FROM docs WHERE kind = " + sql_text_literal(kind) +
                            " AND org = ?1 AND json_extract(data, '$.project') = ?2 GROUP BY 1";
    auto rows = db_query_rows(*ctx.engine->db, sql, {*project.org, project.id});
    if (!rows) return rows.error();
    for (const SqlRow& row : *rows) {
        if (row.size() < 2) continue;
        const auto* n = std::get_if<std::int64_t>(&row[1]);
        // json_extract gives SQL NULL both for a missing field and for a stored JSON null, so the
        // two share one group.
        if (std::holds_alternative<std::monostate>(row[0])) {
            counts["unknown"] = n ? *n : 0;
        } else if (const auto* text = std::get_if<std::string>(&row[0])) {
            counts[*text] = n ? *n : 0;
        } else {
            // The values become keys of a JSON object, so a group whose value is a number, for
            // example, stops the whole count.
            return invalid("labels hold a `" + field + "` that is not text");
        }
    }
    return counts;
}

bool is_owner(const Actor& actor) {
    if (actor.superadmin || actor.system) return true;
    for (const std::string& pattern : actor.permissions)
        if (pattern == "*") return true;
    return false;
}

// Counts everything again instead of adding or subtracting one, so a repeated call gives the same
// figures and a missed one is made good by the next.
Result<void> refresh_project_stats(const Context& ctx, const Document& project) {
    auto by_status = count_labels_by(ctx, "annotations", project, "status");
    if (!by_status) return by_status.error();
    auto by_class = count_labels_by(ctx, "annotations", project, "class");
    if (!by_class) return by_class.error();
    // Every label falls into exactly one status group, "unknown" included, so the sum over the
    // groups is the number of labels. It has to be taken before `by_status` is moved into the
    // stats below.
    std::int64_t total = 0;
    for (const auto& item : by_status->items()) total += item.value().get<std::int64_t>();
    Json stats = {{"total", total}, {"by_status", std::move(*by_status)}, {"by_class", std::move(*by_class)}};
    // Written in a context made from the project, not in the caller's own. The change holds stats
    // alone, so check_project_change finds no classes, source or picture in it to check.
    auto updated = update_doc(context_for_owner(ctx, project), "annotation_projects", project.id,
                              Json{{"stats", std::move(stats)}});
    if (!updated) return updated.error();
    return {};
}

Result<Json> set_project_status(const Context& ctx, const Document& project, const std::string& status) {
    // Every status but "done" writes null here, so reopening a project also clears the time at
    // which it was completed.
    Json completed_at = status == "done" ? Json(now_text()) : Json(nullptr);
    auto updated = update_doc(as_system(ctx), "annotation_projects", project.id,
                              Json{{"status", status}, {"completed_at", std::move(completed_at)}});
    if (!updated) return updated.error();
    return Json{{"status", status}};
}

// Works from the document it is handed, whose id and organisation are still at hand after the
// project itself has gone. With 1,200 labels the rounds delete 500, 500 and 200, and a fourth,
// empty look-up ends the loop.
Result<void> remove_project_children(const Context& ctx, const Document& project) {
    const Context acting = context_for_owner(ctx, project);
    for (const char* kind : {"annotations", "manual_tasks"}) {
        // Each round deletes what the last look-up found, so the next one starts on what is left.
        while (true) {
            auto batch = find_docs_by_field(*ctx.engine, kind, "project", Json(project.id), kChildBatch);
            if (!batch) return batch.error();
            if (batch->empty()) break;
            // A failure has to leave the loop: the document would still be there, and the next
            // look-up would find it again without end.
            for (const Document& child : *batch)
                if (auto r = delete_doc(acting, kind, child.id); !r) return r;
        }
    }
    return {};
}

// Each check returns at its first fault, so the person gets one message at a time. `doc` is
// changed only at the end, once the checks have passed and the source exists.
Result<void> prepare_new_project(const Context& ctx, NewDoc& doc) {
    if (auto members = check_people_in_org(ctx, doc.data, "members"); !members) return members;
    if (auto classes = check_label_classes(member(doc.data, "classes")); !classes) return classes;
    if (auto source = check_source_ref(ctx, member(doc.data, "source")); !source) return source;
    if (auto picture = check_project_picture(ctx, member(doc.data, "picture")); !picture) return picture;
    if (const Json* category = member(doc.data, "category"); category && category->is_string())
        if (!get_doc(ctx, "categories", category->get<std::string>()))
            return invalid("category: there is no such category");
    const Json* name = member(doc.data, "name");
    const std::string project_name = name && name->is_string() ? name->get<std::string>() : "";
    // Made last, so a project refused by one of the checks above leaves no stray source behind. A
    // project called "Roads" gets a source called "Roads labels".
    auto target = create_doc(as_system(ctx), "sources",
                             Json{{"name", project_name + " labels"},
                                  {"kind", "vector"},
                                  {"description", "Approved labels from a labeling project. Made automatically."}});
    if (!target) return target.error();
    // Replaces whatever was sent for these two fields. The empty stats have the same shape that
    // refresh_project_stats writes, so a reader can rely on all three members from the start.
    doc.data["target_source"] = target->id;
    doc.data["stats"] = Json{{"total", 0}, {"by_status", Json::object()}, {"by_class", Json::object()}};
    return {};
}

// `change` is searched for the members to check, and one it does not hold passes. `before` is the
// stored project whose labels are counted.
Result<void> check_project_change(const Context& ctx, const Document& before, Json& change) {
    if (auto members = check_people_in_org(ctx, change, "members"); !members) return members;
    if (const Json* classes = member(change, "classes"); classes && !classes->is_null()) {
        if (auto checked = check_label_classes(classes); !checked) return checked;
        // The new names are trimmed but keep their case. Labels hold the class as text, so
        // renaming "Road" to "road" while labels still say "Road" is refused like a removal.
        std::set<std::string> names;
        for (const Json& c : *classes)
            if (const Json* n = member(c, "name"); n && n->is_string())
                names.insert(std::string(trim_white(n->get_ref<const std::string&>())));
        auto counts = count_labels_by(ctx, "annotations", before, "class");
        if (!counts) return counts.error();
        // With 12 labels of class "Building" and a new list without it, the change is refused and
        // the message gives the 12. The counts come in ascending order of name, so the first
        // missing class is the one reported.
        for (const auto& item : counts->items())
            if (!names.count(item.key()))
                return invalid("The class \"" + item.key() + "\" still has " + item.value().dump() +
                               " labels. Delete or change them before removing the class.");
    }
    if (auto source = check_source_ref(ctx, member(change, "source")); !source) return source;
    return check_project_picture(ctx, member(change, "picture"));
}

// Every helper takes the resource by value and gives back the changed one, so each step moves `r`
// in and assigns the result. A step whose result is dropped would lose the whole declaration so
// far.
Resource register_labeling_projects() {
    Resource r = new_resource("annotation_projects", "annotation project", "Labeling projects");
    r = resource_group(std::move(r), "labeling");
    r = resource_help(std::move(r),
                      "A set of classes and instructions that people use to label data. Approved labels are stored as "
                      "features in their own source.");
    r = resource_sort(std::move(r), "updated_at", true);
    r = resource_title_field(std::move(r), "name");
    std::vector<Field> fields = {
        searched(listed(required(text_field("name")))),
        searched(long_field("description")),
        field_help(listed(with_default(enum_field("kind", {"draw", "classify", "change_detection"}), "draw")),
                   "Draw shapes, classify existing features, or compare before and after"),
        field_help(ref_field("source", "sources"),
                   "The data being labelled. For classify projects its features are the items."),
        field_help(text_field("picture"),
                   "The GeoTIFF picture the labels are drawn on, as a stored file id. A model learns from the labels "
                   "by reading this picture."),
        field_help(ref_field("model", "models"),
                   "The picture model taught from these labels. Teaching again makes a new version of it."),
        field_help(read_only(ref_field("target_source", "sources")), "Where approved labels are kept. Made for you."),
        field_help(required(json_field("classes")), kClassesHelp),
        field_help(long_field("instructions"), "What labelers should do, in plain words"),
        field_help(listed(with_default(enum_field("status", {"draft", "active", "paused", "done"}), "active")),
                   "Labels can only be added while the project is active"),
        field_help(listed(with_default(bool_field("review_required"), false)),
                   "When on, someone else must approve each label"),
        ref_field("category", "categories"),
        field_help(read_only(json_field("stats")), "How many labels there are, by status and by class"),
        field_help(tags_field("members"), "The ids of the people who work on this project. Shown on the project card."),
        field_help(file_field("thumbnail"), "A small picture for the project card"),
        read_only(time_field("completed_at")),
    };
    for (Field& f : browse_fields()) fields.push_back(std::move(f));
    r = resource_fields(std::move(r), std::move(fields));
    // The create hook fills in target_source and stats, which are declared read only above.
    r = on_before_create(std::move(r), prepare_new_project);
    r = on_before_update(std::move(r), check_project_change);
    r = on_after_delete(std::move(r), remove_project_children);

    // An action's handler also takes arguments, while set_project_status takes the status, so
    // small lambdas join the two.
    std::vector<Action> actions = {
        action_help(new_action("complete", "Mark as completed",
                               [](const Context& ctx, const Document& project, const Json&) {
                                   return set_project_status(ctx, project, "done");
                               }),
                    "The project is done. No more labels can be added until you reopen it."),
        action_help(new_action("reopen", "Reopen",
                               [](const Context& ctx, const Document& project, const Json&) {
                                   // The earlier status is not looked at, so reopening a draft or
                                   // paused project makes it active as well.
                                   return set_project_status(ctx, project, "active");
                               }),
                    "Make the project active again so labels can be added."),
    };
    for (Action& a : browse_actions("annotation_projects")) actions.push_back(std::move(a));
    return resource_actions(std::move(r), std::move(actions));
}

}  // namespace vuo
