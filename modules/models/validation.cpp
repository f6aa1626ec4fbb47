#include "modules/models/validation.h"

#include <string>
#include <utility>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/result_source.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "modules/models/source_features.h"

namespace vuo {

namespace {

std::string text_member(const Json& object, const char* name) {
    if (!object.is_object()) return "";
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Resource validation_resource(std::string name, std::string singular, std::string title, std::string help) {
    Resource r = new_resource(std::move(name), std::move(singular), std::move(title));
    r = resource_group(std::move(r), "ai");
    return resource_help(std::move(r), std::move(help));
}

}  // namespace

Resource validation_sets_resource() {
    Resource r = validation_resource("validation_sets", "validation set", "Validation sets",
                                     "Labelled examples with known answers. Use them to check how good a model really "
                                     "is.");
    r = resource_sort(std::move(r), "name", false);
    return resource_fields(std::move(r), {
        searched(listed(required(text_field("name")))),
        long_field("description"),
        field_help(listed(with_default(enum_field("task", {"classification", "regression"}), "classification")),
                   "What the true answers are: a label or a number"),
        field_help(listed(required(text_field("label_field"))), "The property that holds the true answer"),
    });
}

Resource validation_versions_resource() {
    Resource r = validation_resource("validation_versions", "validation version", "Validation versions",
                                     "A frozen copy of the labelled data in a validation set. It cannot be edited, so a "
                                     "published result stays true. Delete it and add a new one instead.");
    r = resource_sort(std::move(r), "created_at", true);
    r.can_update = false;
    r = resource_fields(std::move(r), {
        listed(required(ref_field("set", "validation_sets"))),
        field_help(required(ref_field("source", "sources")),
                   "Where the labelled features are now. They are copied when you save"),
        long_field("notes"),
        field_help(read_only(listed(int_field("version"))), "1, 2, 3 ... for each set"),
        field_help(read_only(ref_field("snapshot", "sources")), "The frozen copy"),
        read_only(listed(int_field("feature_count"))),
    });
    r = on_before_create(std::move(r), freeze_validation_version);
    return on_after_delete(std::move(r), drop_version_snapshot);
}

Resource validation_runs_resource() {
    Resource r = validation_resource("validation_runs", "validation run", "Validation runs",
                                     "The result of checking a model against a validation version. Made by the "
                                     "validate job.");
    r = resource_sort(std::move(r), "created_at", true);
    // Only the job writes runs, with system rights.
    r.can_create = false;
    r.can_update = false;
    r.can_delete = false;
    return resource_fields(std::move(r), {
        listed(ref_field("model", "models")),
        listed(ref_field("version", "validation_versions")),
        json_field("metrics"),
        listed(with_default(enum_field("status", {"running", "done", "failed"}), "running")),
        ref_field("job", "jobs"),
        text_field("message"),
    });
}

Result<void> freeze_validation_version(const Context& ctx, NewDoc& doc) {
    auto set = get_doc(ctx, "validation_sets", text_member(doc.data, "set"));
    if (!set) return set.error();
    auto source = get_doc(ctx, "sources", text_member(doc.data, "source"));
    if (!source) return source.error();
    if (!source->org) return invalid("this source has no organization");
    auto n = count_features(*ctx.engine, *source->org, source->id, std::nullopt);
    if (!n) return n.error();
    if (*n == 0) return invalid("the source has no features to copy. Load the labelled data into it first");
    if (*n > kMaxValidationFeatures)
        return invalid("a validation version holds at most " + std::to_string(kMaxValidationFeatures) +
                       " features, and this source has " + std::to_string(*n) + ". Use a smaller source");

    ListQuery latest;
    latest.filters.push_back(ListFilter{"set", FilterOp::eq, Json(set->id)});
    latest.sort = "version";
    latest.desc = true;
    latest.limit = 1;
    auto page = list_docs(as_system(ctx), "validation_versions", latest);
    if (!page) return page.error();
    std::int64_t number = 1;
    if (!page->items.empty())
        if (auto v = doc_int(page->items.front(), "version")) number = *v + 1;

    auto records = load_source_features(ctx, *source);
    if (!records) return records.error();
    std::vector<NewFeature> features;
    features.reserve(records->size());
    for (FeatureRecord& record : *records) {
        Json properties = std::move(record.properties);
        features.push_back(record_feature_json(record, std::move(properties)));
    }
    records->clear();
    const std::string set_name = doc_str(*set, "name").value_or("Validation set");
    auto copy = save_result_source(ctx, *source->org, set_name + " v" + std::to_string(number),
                                   "A frozen copy made for validation", source_sensitivity(source->data), features);
    if (!copy) return copy.error();
    doc.data["version"] = number;
    doc.data["snapshot"] = copy->id;
    doc.data["feature_count"] = *n;
    return {};
}

Result<void> drop_version_snapshot(const Context& ctx, const Document& version) {
    if (auto snapshot = doc_str(version, "snapshot")) (void)delete_doc(as_system(ctx), "sources", *snapshot);
    return {};
}

}  // namespace vuo
