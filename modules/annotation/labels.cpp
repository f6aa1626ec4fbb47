/*
 * Keeps each approved label mirrored as a feature in its project's target source. A new label is
 * checked and given a status before it is stored, and where no review is required its feature is
 * written at that point too. A later change to its content is checked against the merged result
 * and puts the status back to its starting value. After an update the status decides whether the
 * feature is written, rewritten or removed, which is why approving and rejecting merely change the
 * status. The label's "feature" field ties the two together, and project stats are refreshed after
 * creation, updates and deletion.
 */
#include "modules/annotation/labels.h"

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/text.h"
#include "modules/annotation/projects.h"

namespace vuo {

namespace {

// Tolerates values that are not objects, so nested lookups need no type check of their own. The
// pointer refers into the given JSON and is valid only as long as that lives unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member that is there and not null.
const Json* present(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

std::string text_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Differs from text_of in keeping a missing text apart from an empty one, which matters for the
// feature id and the review note.
std::optional<std::string> optional_text(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// Only the project's class name is trimmed. A class stored as " Roof " therefore matches the label
// class "Roof", but a label that carries the spaces itself does not match.
bool trimmed_name_is(const Json& label_class, const std::string& name) {
    const Json* own = member(label_class, "name");
    return own && own->is_string() && trim_white(own->get_ref<const std::string&>()) == name;
}

// The result is a reference to the project's own list or to a static empty one, so the project
// must outlive its use.
const Json& project_classes(const Document& project) {
    static const Json kNone = Json::array();
    const Json* classes = member(project.data, "classes");
    return classes && classes->is_array() ? *classes : kNone;
}

// A project without a status counts as active and accepts new labels.
std::string project_status(const Document& project) {
    const Json* status = member(project.data, "status");
    return status && status->is_string() ? status->get<std::string>() : "active";
}

bool needs_review(const Document& project) {
    const Json* review = member(project.data, "review_required");
    return review && review->is_boolean() && review->get<bool>();
}

// Starts from the label's own properties and then sets the managed keys, so a user property named
// "class" or "author" is replaced by the real value.
Json feature_properties(const Document& project, const std::string& label_id, const Json& label) {
    const Json* own = member(label, "properties");
    Json properties = own && own->is_object() ? *own : Json::object();
    const std::string name = text_of(label, "class");
    properties["class"] = name;
    properties["annotation"] = label_id;
    const Json* author = member(label, "author");
    properties["author"] = author ? *author : Json(nullptr);
    const Json* confidence = member(label, "confidence");
    properties["confidence"] = confidence ? *confidence : Json(nullptr);
    bool area = false;
    for (const Json& c : project_classes(project)) area = area || is_area_class(name, c);
    // The role comes from the project's classes alone. A role the user typed into the properties
    // is overwritten or erased, so a label of an ordinary class cannot pass for an area.
    if (area) properties["role"] = "area";
    else properties.erase("role");
    return properties;
}

// Shows the label as it will be after the change, with null meaning removal. Stored {"class":
// "Road", "item": "a"} changed by {"item": null} gives {"class": "Road"}.
Json merged_with(const Json& data, const Json& change) {
    Json merged = data.is_object() ? data : Json::object();
    for (const auto& item : change.items()) {
        if (item.value().is_null()) merged.erase(item.key());
        else merged[item.key()] = item.value();
    }
    return merged;
}

}  // namespace

// The first class with a matching name decides. An unknown name and a class without a text shape
// both give nullopt, and check_label refuses either.
std::optional<std::string> class_shape(const Document& project, const std::string& name) {
    for (const Json& c : project_classes(project)) {
        if (!trimmed_name_is(c, name)) continue;
        const Json* shape = member(c, "shape");
        if (shape && shape->is_string()) return shape->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> class_names(const Document& project) {
    std::vector<std::string> names;
    for (const Json& c : project_classes(project))
        if (const Json* name = member(c, "name"); name && name->is_string()) names.push_back(name->get<std::string>());
    return names;
}

bool is_area_class(const std::string& name, const Json& label_class) {
    if (!trimmed_name_is(label_class, name)) return false;
    const Json* role = member(label_class, "role");
    return role && role->is_string() && role->get_ref<const std::string&>() == "area";
}

// Checks class, geometry and confidence together, because the class decides which geometry is
// allowed. It needs the complete label, so an update has to pass the merged data and not just the
// change.
Result<void> check_label(const Document& project, const Json& label) {
    const std::string name = text_of(label, "class");
    const auto shape = class_shape(project, name);
    if (!shape) {
        std::string choices;
        for (const std::string& n : class_names(project)) choices += (choices.empty() ? "" : ", ") + n;
        return invalid("\"" + name + "\" is not a class of this project. Choose one of: " + choices + ".");
    }
    if (const Json* geometry = present(label, "geometry")) {
        const char* one = nullptr;
        const char* many = nullptr;
        // Boxes are held as polygons, so both shapes accept the same two types. A shape other than
        // these four takes no geometry at all.
        if (*shape == "polygon" || *shape == "box") one = "Polygon", many = "MultiPolygon";
        else if (*shape == "line") one = "LineString", many = "MultiLineString";
        else if (*shape == "point") one = "Point", many = "MultiPoint";
        else return invalid("A tag label has no shape on the map. Leave the geometry empty.");
        const std::string type = text_of(*geometry, "type");
        if (type != one && type != many)
            return invalid("A " + *shape + " label needs a " + one + " or " + many + ", but this geometry is a " +
                           type + ".");
    } else if (*shape != "tag") {
        // Without a geometry only tag classes pass, and a null geometry counts as missing.
        return invalid("This class is drawn as a " + *shape + ", so the geometry is required.");
    }
    if (const Json* confidence = member(label, "confidence"); confidence && confidence->is_number()) {
        const double value = confidence->get<double>();
        // Written as a negated range so that a value that is not a number, for which both
        // comparisons are false, is refused too. Both 0 and 1 are allowed.
        if (!(value >= 0.0 && value <= 1.0)) return invalid("Confidence must be a number from 0 to 1.");
    }
    return {};
}

// A project that was not found is an empty optional and not an error, so each caller can choose:
// the hooks that run after a write stop quietly, while a content change is refused.
Result<std::optional<Document>> load_label_project(const Context& ctx, const Document& label) {
    auto project = get_doc(context_for_owner(ctx, label), "annotation_projects", text_of(label.data, "project"));
    if (project) return std::optional<Document>(std::move(*project));
    if (project.error().kind == ErrorKind::not_found) return std::optional<Document>{};
    return project.error();
}

// Returns the id of the feature that now holds the label. It can differ from `current`, so the
// caller has to compare the two and store a new id.
Result<std::string> write_label_feature(const Context& ctx, const Document& project, const std::string& label_id,
                                        const Json& label, const std::optional<std::string>& current) {
    const Json* target = member(project.data, "target_source");
    if (!target || !target->is_string()) return internal_error("project without a target source");
    Json properties = feature_properties(project, label_id, label);
    const std::string name = text_of(label, "class");
    const Json* geometry = present(label, "geometry");
    const Context acting = context_for_owner(ctx, project);
    if (current) {
        // The properties are copied here and not moved, because the creation below still needs
        // them when the feature turns out to be gone. A label without a shape sends an explicit
        // null, so that an earlier shape is cleared rather than kept.
        auto rewritten = update_doc(acting, "features", *current,
                                    Json{{"properties", properties},
                                         {"label", name},
                                         {"geometry", geometry ? *geometry : Json(nullptr)}});
        if (rewritten) return rewritten->id;
        // Someone deleted the feature meanwhile: the label gets a new one.
        if (rewritten.error().kind != ErrorKind::not_found) return rewritten.error();
    }
    // The label's id becomes the feature's fid, which leads from the feature back to its label.
    Json data = {{"source", *target}, {"properties", std::move(properties)}, {"label", name}, {"fid", label_id}};
    if (geometry) data["geometry"] = *geometry;
    auto made = create_doc(acting, "features", std::move(data));
    if (!made) return made.error();
    return made->id;
}

Result<void> remove_label_feature(const Context& ctx, const Document& label) {
    const auto feature = optional_text(label.data, "feature");
    if (!feature) return {};
    auto removed = delete_doc(context_for_owner(ctx, label), "features", *feature);
    // A feature that is already gone counts as removed, so the call can be repeated without harm.
    if (!removed && removed.error().kind != ErrorKind::not_found) return removed;
    return {};
}

// Writes the row directly instead of calling update_doc: the after-update hook uses this function,
// and a full update would start that hook again.
Result<void> store_label_feature_id(Engine& engine, const Document& label, const std::optional<std::string>& feature) {
    Document copy = label;
    if (!copy.data.is_object()) copy.data = Json::object();
    if (feature) copy.data["feature"] = *feature;
    else copy.data.erase("feature");
    return update_doc_row(engine, copy);
}

// Runs before the label has a row, so what it puts into label.data is stored with the label
// itself. The project is read with the caller's own context, so a user has to be able to reach it
// in order to label it.
Result<void> prepare_new_label(const Context& ctx, NewDoc& label) {
    auto project = get_doc(ctx, "annotation_projects", text_of(label.data, "project"));
    if (!project) return project.error();
    const std::string status = project_status(*project);
    if (status != "active")
        return invalid("This project is " + status + " and does not take new labels. Set it to active first.");
    if (auto checked = check_label(*project, label.data); !checked) return checked;
    // A signed-in user replaces any author that was sent along.
    if (ctx.actor.user_id) label.data["author"] = *ctx.actor.user_id;
    const bool review = needs_review(*project);
    label.data["status"] = review ? "submitted" : "approved";
    // A label that waits for review gets no feature yet. sync_label_feature writes it once the
    // status becomes approved.
    if (review) return {};
    auto feature = write_label_feature(ctx, *project, label.id, label.data, std::nullopt);
    if (!feature) return feature.error();
    label.data["feature"] = *feature;
    // The feature is written before the label's row: a label that is then refused must not leave it behind
    // for training and exports to read as an approved object.
    const Context acting = context_for_owner(ctx, *project);
    // The callback runs after this function has returned, so it holds its own copies of the
    // context and the id. A feature that is already gone counts as cleaned up.
    on_create_failure(ctx, [acting, id = *feature]() -> Result<void> {
        auto removed = delete_doc(acting, "features", id);
        if (!removed && removed.error().kind != ErrorKind::not_found) return removed;
        return {};
    });
    return {};
}

Result<void> prepare_label_change(const Context& ctx, const Document& stored, Json& change) {
    if (!change.is_object()) return {};
    // The mere presence of the key is refused, even with the project the label already has.
    if (change.contains("project")) return invalid("A label cannot move to another project.");
    bool content = false;
    // Only these keys touch what a reviewer judged. A change of status, reviewer or note alone
    // returns early, and without that an approval would be reset by the code below.
    for (const char* key : {"item", "class", "geometry", "properties", "confidence"}) content = content || change.contains(key);
    if (!content) return {};
    auto project = load_label_project(ctx, stored);
    if (!project) return project.error();
    if (!*project) return not_found("The project of this label no longer exists.");
    if (auto checked = check_label(**project, merged_with(stored.data, change)); !checked) return checked;
    // New content makes the old verdict void: the label goes back to its starting status, and the
    // reviewer and note that belonged to the earlier content are cleared.
    change["status"] = needs_review(**project) ? "submitted" : "approved";
    change["reviewer"] = nullptr;
    change["review_note"] = nullptr;
    return {};
}

Result<void> sync_label_feature(const Context& ctx, const Document& label, bool created) {
    auto project = load_label_project(ctx, label);
    if (!project) return project.error();
    if (!*project) return {};
    // On creation prepare_new_label has already written the feature and its id went into the new
    // row, so only the stats are left to refresh. Writing again here would touch the feature a
    // second time for nothing.
    if (!created) {
        const auto current = optional_text(label.data, "feature");
        if (text_of(label.data, "status") == "approved") {
            auto feature = write_label_feature(ctx, **project, label.id, label.data, current);
            if (!feature) return feature.error();
            // The id is stored only when it is new or has changed, as when a label is first
            // approved or its deleted feature had to be made again.
            if (!current || *feature != *current)
                if (auto r = store_label_feature_id(*ctx.engine, label, *feature); !r) return r;
        } else if (current) {
            // The feature goes first and the id second. If the removal fails, the label still
            // knows its feature and a later update can try again.
            if (auto r = remove_label_feature(ctx, label); !r) return r;
            if (auto r = store_label_feature_id(*ctx.engine, label, std::nullopt); !r) return r;
        }
    }
    return refresh_project_stats(ctx, **project);
}

// The label's row is gone by now, but the document passed in still carries the feature id that the
// removal needs.
Result<void> drop_label_feature(const Context& ctx, const Document& label) {
    auto project = load_label_project(ctx, label);
    if (!project) return project.error();
    if (!*project) return {};
    if (auto r = remove_label_feature(ctx, label); !r) return r;
    return refresh_project_stats(ctx, **project);
}

// The write is done in the context for the label's owner, while the reviewer is taken from the
// person who acted and the reply is built for that person.
Result<Json> review_label(const Context& ctx, const Document& label, const std::string& status,
                          const std::optional<std::string>& note) {
    const Context acting = context_for_owner(ctx, label);
    Json change = {{"status", status},
                   {"reviewer", ctx.actor.user_id ? Json(*ctx.actor.user_id) : Json(nullptr)},
                   {"review_note", note ? Json(*note) : Json(nullptr)}};
    if (auto updated = update_doc(acting, "annotations", label.id, std::move(change)); !updated) return updated.error();
    // The after-update hook may have added or dropped the feature id in the row, so the label is
    // read again to show it in the reply.
    auto reread = get_doc(acting, "annotations", label.id);
    if (!reread) return reread.error();
    return doc_json(ctx, "annotations", *reread);
}

Result<Json> approve_label(const Context& ctx, const Document& label, const Json&) {
    if (text_of(label.data, "status") == "approved") return conflict("This label is already approved.");
    const auto author = optional_text(label.data, "author");
    // Owners are exempt, so a team with a single owner can still finish its own reviews.
    if (author && ctx.actor.user_id && *author == *ctx.actor.user_id && !is_owner(ctx.actor))
        return forbidden("You cannot approve your own label. Ask someone else to review it.");
    // Passing no note writes null, which clears the note of an earlier rejection.
    return review_label(ctx, label, "approved", std::nullopt);
}

// An approved label can be rejected as well, and the update then removes its feature. A missing
// note is stored as null.
Result<Json> reject_label(const Context& ctx, const Document& label, const Json& args) {
    if (text_of(label.data, "status") == "rejected") return conflict("This label is already rejected.");
    return review_label(ctx, label, "rejected", optional_text(args, "note"));
}

// Each builder takes the resource by move and hands it back, so its result must be assigned to r
// again or the setting is lost. The read-only fields are those that the hooks and actions fill in.
Resource labels_resource() {
    Resource r = new_resource("annotations", "annotation", "Annotations");
    r = resource_group(std::move(r), "labeling");
    r = resource_help(std::move(r),
                      "One label: a class, and usually a shape on the map. Approved labels become features in the "
                      "project's own source.");
    r = resource_title_field(std::move(r), "class");
    r = resource_fields(std::move(r), {
        listed(required(ref_field("project", "annotation_projects"))),
        field_help(text_field("item"), "The feature or scene being classified"),
        field_help(listed(required(text_field("class"))), "One of the classes of the project"),
        field_help(geo_field("geometry"), "The shape on the map. Not used for tag classes."),
        field_help(json_field("properties"), "Extra details to keep with the label"),
        field_help(float_field("confidence"), "How sure the labeler is, from 0 to 1"),
        read_only(listed(enum_field("status", {"draft", "submitted", "approved", "rejected"}))),
        read_only(listed(ref_field("author", "users"))),
        read_only(ref_field("reviewer", "users")),
        read_only(long_field("review_note")),
        field_help(read_only(text_field("feature")), "The feature this label made in the project's source"),
    });
    r = on_before_create(std::move(r), prepare_new_label);
    // The flag tells the shared function whether the label is new. Passing false here would
    // rewrite the feature that was made a moment before.
    r = on_after_create(std::move(r),
                        [](const Context& ctx, const Document& label) { return sync_label_feature(ctx, label, true); });
    r = on_before_update(std::move(r), prepare_label_change);
    r = on_after_update(std::move(r),
                        [](const Context& ctx, const Document& label) { return sync_label_feature(ctx, label, false); });
    r = on_after_delete(std::move(r), drop_label_feature);
    return resource_actions(
        std::move(r),
        {action_help(new_action("approve", "Approve", approve_label),
                     "Accept the label. It is then stored as a feature. You cannot approve your own label unless you "
                     "are an owner."),
         action_arg(action_help(new_action("reject", "Reject", reject_label),
                                "Turn the label down, with a short note saying why. Its feature is removed."),
                    field_help(text_field("note"), "Why the label was rejected"))});
}

}  // namespace vuo
