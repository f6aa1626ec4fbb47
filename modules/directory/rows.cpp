/*
 * Builds the JSON rows of the directory from stored documents. file_row makes a file's row and
 * calls layer_row for each of its layers, while owner_names looks up creators through a cache that
 * both kinds of row share. Stored data is not assumed to be well formed: small readers turn a
 * missing member, or in the typed readers one of the wrong type, into null or a fallback, so one
 * odd document does not fail the whole answer.
 */
#include <cstdint>
#include <limits>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/text.h"
#include "modules/directory/directory.h"

namespace vuo {

namespace {

// Returns a pointer into data, valid only as long as data lives and is not changed. Null stands
// for both a missing member and data that is not an object.
const Json* member(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

Json text_or_null(const Json& data, const char* name) {
    const Json* v = member(data, name);
    return v && v->is_string() ? *v : Json(nullptr);
}

// A whole number in the signed 64-bit range; fractions (12.5, or 12.0 written as a fraction) and texts do not count.
Json whole_or_null(const Json& data, const char* name) {
    const Json* v = member(data, name);
    if (!v) return nullptr;
    // Non-negative numbers are usually held as unsigned after parsing, so they take the next test,
    // which rejects values above the signed maximum.
    if (v->is_number_integer() && !v->is_number_unsigned()) return *v;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return *v;
    return nullptr;
}

// Passes on a value of any type, so the reader of the row may get a text or a list here as well as
// a number.
Json as_stored(const Json& data, const char* name) {
    const Json* v = member(data, name);
    return v ? *v : Json(nullptr);
}

Json inner_as_stored(const Json& data, const char* outer, const char* name) {
    const Json* o = member(data, outer);
    return o && o->is_object() ? as_stored(*o, name) : Json(nullptr);
}

Json text_or(const Json& data, const char* name, const char* fallback) {
    Json v = text_or_null(data, name);
    return v.is_null() ? Json(fallback) : v;
}

// An empty string is still a text and wins over the second value; only a value that is not a
// string is passed over.
Json first_text(const Json& a, const Json& b) { return a.is_string() ? a : b.is_string() ? b : Json(nullptr); }

}  // namespace

// Gives null when the document has no creator, the user cannot be loaded, or the user belongs to
// another org. Those last two nulls are cached as well, so a missing user is looked up once per
// answer and not once per row.
Json owner_names(const Context& ctx, OwnerCache& cache, const Document& doc) {
    if (!doc.created_by) return nullptr;
    auto hit = cache.find(*doc.created_by);
    if (hit != cache.end()) return hit->second;
    Json owner = nullptr;
    auto user = load_doc(*ctx.engine, "users", *doc.created_by);
    if (user && *user && (*user)->org == doc.org) {
        const Json& d = (*user)->data;
        // The email stands in when the user has no name, so the owner's name can be an address.
        owner = Json{{"id", (*user)->id}, {"name", first_text(text_or_null(d, "name"), text_or_null(d, "email"))}};
    }
    cache[*doc.created_by] = owner;
    return owner;
}

// The ending of the name is tested before the MIME type: "scan.TIF" stored as image/png is still a
// raster. Other types give null.
Json thumb_kind(const Document& file) {
    Json name = text_or_null(file.data, "name");
    if (name.is_string()) {
        std::string lower = ascii_lower(name.get<std::string>());
        auto ends = [&](std::string_view s) {
            // The size test comes first because a name shorter than the ending would make the
            // subtraction wrap around.
            return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
        };
        if (ends(".tif") || ends(".tiff")) return "raster";
    }
    Json mime = text_or_null(file.data, "mime");
    std::string m = mime.is_string() ? mime.get<std::string>() : "";
    if (m == "image/tiff") return "raster";
    if (m == "image/jpeg" || m == "image/png" || m == "image/gif") return "image";
    return nullptr;
}

Json layer_row(const Document& file, const Document& layer, const Json& owner) {
    const Json& f = file.data;
    const Json& l = layer.data;
    Json row = Json::object();
    row["id"] = layer.id;
    row["name"] = text_or_null(l, "name");
    row["kind"] = text_or_null(l, "kind");
    row["format"] = text_or_null(l, "format");
    row["status"] = text_or_null(l, "status");
    row["feature_count"] = whole_or_null(l, "feature_count");
    const Json* bbox = member(l, "bbox");
    // The box is passed on as stored once it is an array; its length and contents are not checked
    // here.
    row["boundary"] = bbox && bbox->is_array() ? Json{{"bbox", *bbox}, {"points", 5}} : Json(nullptr);
    row["crs"] = text_or_null(l, "crs");
    row["pixel_size_m"] = inner_as_stored(l, "meta", "pixel_size_m");
    row["width"] = inner_as_stored(l, "meta", "width");
    row["height"] = inner_as_stored(l, "meta", "height");
    row["bands"] = inner_as_stored(l, "meta", "bands");
    // The two fallbacks run in opposite directions: for the data type the file's value wins over
    // the layer's kind, while for the provider the layer's own value wins over the file's.
    row["data_type"] = first_text(text_or_null(f, "data_type"), text_or_null(l, "kind"));
    row["acquired_at"] = text_or_null(f, "acquired_at");
    row["provider"] = first_text(text_or_null(l, "provider"), text_or_null(f, "provider"));
    row["product"] = text_or_null(f, "product");
    row["license"] = text_or_null(l, "license");
    Json sensitivity = whole_or_null(l, "sensitivity");
    row["sensitivity"] = sensitivity.is_null() ? Json(0) : sensitivity;
    Json at = nullptr;
    if (const Json* meta = member(l, "meta"); meta && meta->is_object())
        if (const Json* ingest = member(*meta, "last_ingest"); ingest && ingest->is_object()) at = text_or_null(*ingest, "at");
    // A layer with no recorded ingestion time shows its creation time, so this member is filled
    // either way.
    row["ingested_at"] = at.is_string() ? at : Json(layer.created_at);
    row["created_at"] = layer.created_at;
    row["owner"] = owner;
    row["file"] = Json{{"id", file.id}, {"name", text_or_null(f, "name")}, {"size", whole_or_null(f, "size")}};
    return row;
}

Json file_row(const Context& ctx, OwnerCache& cache, const Document& file, const std::vector<Document>& layers) {
    const Json& f = file.data;
    Json row = Json::object();
    row["id"] = file.id;
    row["name"] = text_or_null(f, "name");
    row["size"] = whole_or_null(f, "size");
    row["mime"] = text_or_null(f, "mime");
    row["folder"] = text_or_null(f, "folder");
    // These fallbacks mirror the COALESCE defaults in the search SQL. If they differed, a file
    // could be listed under one origin or status and show another.
    row["origin"] = text_or(f, "origin", "upload");
    row["status"] = text_or(f, "status", "completed");
    row["data_type"] = text_or_null(f, "data_type");
    row["acquired_at"] = text_or_null(f, "acquired_at");
    row["provider"] = text_or_null(f, "provider");
    row["product"] = text_or_null(f, "product");
    Json sensitivity = whole_or_null(f, "sensitivity");
    row["sensitivity"] = sensitivity.is_null() ? Json(0) : sensitivity;
    const Json* shared = member(f, "shared");
    row["shared"] = shared && shared->is_boolean() ? *shared : Json(false);
    row["owner"] = owner_names(ctx, cache, file);
    row["created_at"] = file.created_at;
    row["updated_at"] = file.updated_at;
    row["thumb"] = thumb_kind(file);
    Json rows = Json::array();
    // Layers use the same cache as the file, so an owner common to both is loaded once.
    for (const auto& layer : layers) rows.push_back(layer_row(file, layer, owner_names(ctx, cache, layer)));
    row["layers"] = std::move(rows);
    return row;
}

}  // namespace vuo
