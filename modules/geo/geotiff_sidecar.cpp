/*
 * Links a picture to its zoomed-out copy through the meta of the stored documents. One function
 * writes the copy's id and method into the picture's meta, and the other follows that id back to
 * an opened picture. Writing reports its errors, while reading turns each failed step into an
 * empty result.
 */
#include "modules/geo/geotiff_sidecar.h"

#include <filesystem>

#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"

namespace vuo {

Status record_overview_sidecar(const Context& ctx, const Document& picture_doc, const std::string& copy_id,
                               bool averaged) {
    Context system = as_system(ctx);
    // The picture was read before a build that can take minutes: start from its meta as it is now, so a
    // change made meanwhile is kept.
    auto fresh = get_doc(system, "files", picture_doc.id);
    if (!fresh) return fresh.error();
    // A meta that is missing or not an object is replaced by an empty object, since string keys
    // cannot be set on a number or a list.
    Json meta = fresh->data.contains("meta") && fresh->data["meta"].is_object() ? fresh->data["meta"] : Json::object();
    meta["overview_file"] = copy_id;
    meta["overview_method"] = averaged ? "average" : "nearest";
    auto updated = update_doc(system, "files", picture_doc.id, Json{{"meta", std::move(meta)}});
    if (!updated) return updated.error();
    return {};
}

std::optional<OverviewSidecar> open_overview_sidecar(const Context& ctx, const Document& picture_doc) {
    const Json& data = picture_doc.data;
    if (!data.contains("meta") || data["meta"].is_null()) return std::nullopt;
    const Json& meta = data["meta"];
    if (!meta.is_object() || !meta.contains("overview_file") || !meta["overview_file"].is_string()) return std::nullopt;
    std::string copy_id = meta["overview_file"].get<std::string>();
    // The lookup uses the caller's own context, not the system one used for recording.
    auto copy = get_doc(ctx, "files", copy_id);
    if (!copy) return std::nullopt;
    auto path = stored_file_path(ctx, copy_id);
    if (!path) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec) || ec) return std::nullopt;
    if (!copy->data.contains("meta") || copy->data["meta"].is_null()) return std::nullopt;
    const Json& copy_meta = copy->data["meta"];
    // The method comes from the copy's own meta. Just the exact text "nearest" counts as not
    // averaged, so a copy without a method is taken as averaged.
    bool averaged = !(copy_meta.is_object() && copy_meta.contains("method") && copy_meta["method"] == "nearest");
    auto picture = open_picture(path->string());
    if (!picture) return std::nullopt;
    return OverviewSidecar{copy_id, path->string(), std::move(*picture), averaged};
}

}  // namespace vuo
