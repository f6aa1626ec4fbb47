/*
 * Builds the list of everything that can be put on a map, and registers the commands for it and
 * for asking what lies at a point. layer_catalog reads the sources, servers and files, then turns
 * raster sources, imagery scenes and loose grid files into image entries. Two tables tie these
 * steps together: shown_files holds the files that a source or scene already stands for, and
 * file_names tells which entries are TIFFs. Sources must therefore be walked before loose files,
 * and entries are marked, sorted and cut only when all are gathered.
 */
#include "modules/maps/catalog.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "kernel/engine/access.h"
#include "kernel/engine/list.h"
#include "kernel/features/feature_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/numbers.h"
#include "modules/maps/feature_info.h"

namespace vuo {

namespace {

// The kernel answers at most 500 documents a page; the catalogue stops at 10,000 of each kind.
constexpr std::uint64_t kCatalogPage = 500;
// Twenty full pages of 500.
constexpr std::size_t kCatalogMaxDocs = 10000;
// Cuts only the list that is sent; images_total still gives the full count.
constexpr std::size_t kCatalogMaxImages = 1000;
// Applies to each imagery source separately, not to the catalogue as a whole.
constexpr std::uint64_t kCatalogMaxScenes = 500;

const std::vector<std::string> kSourceFields = {"name", "kind", "feature_count", "bbox", "style"};
const std::vector<std::string> kServerFields = {"name",       "kind",       "url",        "attribution", "basemap",
                                                "cost",       "layer_type", "resolution", "time_step",   "description",
                                                "min_zoom",   "max_zoom",   "layers"};
// A shorter list for switched-off servers: it leaves out what is needed to draw them, such as the
// url, layers and zoom range.
const std::vector<std::string> kOffServerFields = {"name",       "kind",       "basemap",   "cost",
                                                   "layer_type", "resolution", "time_step", "description"};

// Reads page after page in name order; a failure on any page fails the whole read rather than
// giving a partial list.
Result<std::vector<Document>> catalog_docs_by_name(const Context& ctx, const std::string& resource) {
    ListQuery query = set_limit(set_sort(ListQuery{}, "name", false), kCatalogPage);
    std::vector<Document> docs;
    while (docs.size() < kCatalogMaxDocs) {
        // The next page starts after what is already held: 0, then 500, then 1000.
        query.offset = docs.size();
        auto page = list_docs(ctx, resource, query);
        if (!page) return page.error();
        for (auto& doc : page->items) {
            if (docs.size() >= kCatalogMaxDocs) break;
            docs.push_back(std::move(doc));
        }
        // A short page or a reached total ends the loop. With 1,000 documents the second page
        // meets the total, which saves a third, empty request. Moving the documents out leaves the
        // page's item count unchanged, so it can still be compared here.
        if (page->items.size() < kCatalogPage || static_cast<std::int64_t>(docs.size()) >= page->total) break;
    }
    return docs;
}

Json text_or_null(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it != data.end() && it->is_string() ? *it : Json(nullptr);
}

// Accepts data that is not an object, so a lookup inside a missing "meta" gives null instead of
// throwing.
Json member_or_null(const Json& data, const char* name) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(name);
    return it != data.end() ? *it : Json(nullptr);
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The source's own id is the key and its last update the date. "tiled" is a starting value that
// mark_tiled settles later.
Json raster_source_entry(const Document& source, const std::string& file) {
    const Json meta = member_or_null(source.data, "meta");
    return Json{{"key", source.id},
                {"kind", "raster"},
                {"name", text_or_null(source.data, "name")},
                {"source", source.id},
                {"file", file},
                {"date", source.updated_at},
                {"layer_type", "grid"},
                {"bbox", member_or_null(source.data, "bbox")},
                {"classes", member_or_null(meta, "palette")},
                {"class_area_km2", member_or_null(meta, "class_area_km2")},
                {"tiled", false}};
}

// For a grid file that no listed source or scene stands for. No extent is given for it, so bbox is
// null.
Json picture_file_entry(const Document& file) {
    return Json{{"key", file.id},
                {"kind", "grid"},
                {"name", text_or_null(file.data, "name")},
                {"file", file.id},
                {"date", file.created_at},
                {"layer_type", "grid"},
                {"bbox", nullptr},
                {"tiled", false}};
}

// The smallest box around all the points, as west, south, east, north: (10, 50) and (12, 48) give
// [10, 48, 12, 50]. A missing geometry or one without points gives null, and a single point gives
// a box of no size.
Json scene_bbox(const Json& geometry) {
    if (geometry.is_null()) return nullptr;
    const std::vector<Position> points = all_positions(geometry);
    if (points.empty()) return nullptr;
    double west = points[0].x, east = west, south = points[0].y, north = south;
    for (const Position& p : points) {
        west = std::min(west, p.x);
        east = std::max(east, p.x);
        south = std::min(south, p.y);
        north = std::max(north, p.y);
    }
    return Json::array({west, south, east, north});
}

// Text dates first, the greater (newer) first; the rest keep their place behind them.
bool newer_entry(const Json& a, const Json& b) {
    const Json& da = a["date"];
    const Json& db = b["date"];
    if (!da.is_string()) return false;
    if (!db.is_string()) return true;
    return da.get_ref<const std::string&>() > db.get_ref<const std::string&>();
}

// The servers as this caller may read them, so a key only an editor may see stays hidden.
std::vector<Json> picked_servers(const Context& ctx, const std::vector<Document>& servers,
                                 const std::vector<std::string>& fields) {
    std::vector<Json> out;
    out.reserve(servers.size());
    for (const auto& server : servers) {
        Document shown = server;
        shown.data = doc_json(ctx, "map_servers", server);
        out.push_back(pick_fields(shown, fields));
    }
    return out;
}

Json picked_list(const std::vector<Document>& docs, const std::vector<std::string>& fields) {
    Json out = Json::array();
    for (const auto& doc : docs) out.push_back(pick_fields(doc, fields));
    return out;
}

// The scenes of one imagery source; a source without an organisation holds none.
Result<bool> add_scenes(const Context& ctx, const Document& source, std::unordered_set<std::string>& shown_files,
                        std::vector<Json>& entries) {
    // False is not a failure; layer_catalog stops only on an error.
    if (!source.org) return false;
    auto features = list_features(*ctx.engine, *source.org, source.id, std::nullopt, kCatalogMaxScenes, 0);
    if (!features) return features.error();
    for (const Document& feature : *features)
        if (auto entry = scene_entry(source, shown_files, read_feature_record(feature))) entries.push_back(std::move(*entry));
    return true;
}

Field catalog_arg(Field field, std::string help) { return field_help(std::move(field), std::move(help)); }

}  // namespace

// Every requested name appears in the result, as null when the document lacks it, so callers can
// rely on the same keys for each entry.
Json pick_fields(const Document& doc, const std::vector<std::string>& names) {
    Json out = Json::object();
    out["id"] = doc.id;
    for (const auto& name : names) {
        auto it = doc.data.is_object() ? doc.data.find(name) : doc.data.end();
        out[name] = doc.data.is_object() && it != doc.data.end() ? *it : Json(nullptr);
    }
    return out;
}

// Gives nothing for a feature whose properties name no file, since there would be no image to
// show.
std::optional<Json> scene_entry(const Document& source, std::unordered_set<std::string>& shown_files,
                                const FeatureRecord& feature) {
    const Json& props = feature.properties;
    if (!props.is_object()) return std::nullopt;
    auto file = props.find("file");
    if (file == props.end() || !file->is_string()) return std::nullopt;
    const std::string file_id = file->get<std::string>();
    // Only recorded, not tested: two scenes that share a file both get an entry, but the file is
    // not listed again by itself.
    shown_files.insert(file_id);
    auto product = props.find("product");
    const bool radar = product != props.end() && product->is_string() && product->get<std::string>() == "sar";
    // The feature's label wins, then its "scene" text, else null.
    Json name = feature.label ? Json(*feature.label) : text_or_null(props, "scene");
    auto gsd = props.find("gsd_m");
    Json resolution = gsd != props.end() && gsd->is_number() ? Json(plain_decimal_text(gsd->get<double>()) + " m") : Json();
    // Joins both ids, so scenes of one source have different keys.
    return Json{{"key", source.id + ":" + feature.id},
                {"kind", "scene"},
                {"name", std::move(name)},
                {"source", source.id},
                {"source_name", text_or_null(source.data, "name")},
                {"file", file_id},
                {"date", member_or_null(props, "acquired_at")},
                {"layer_type", radar ? "radar" : "optical"},
                {"resolution", std::move(resolution)},
                {"cloud_cover", member_or_null(props, "cloud_cover")},
                {"bbox", scene_bbox(feature.geometry)},
                {"tiled", false}};
}

// Lower-cases only A to Z, which is enough for these endings: "DEM.TIF" and "dem.tiff" both count.
bool is_tiff_name(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ends_with(lower, ".tif") || ends_with(lower, ".tiff");
}

// TIFF endings count in any letter case, while ".asc" and ".grid.json" must be written in lower
// case.
bool is_grid_file_name(const Document& file) {
    auto name = doc_str(file, "name");
    if (!name) return false;
    return ends_with(*name, ".asc") || ends_with(*name, ".grid.json") || is_tiff_name(*name);
}

// The first list holds the servers in use, the second those switched off, each in the order given.
// Only a stored false puts a server in the second.
std::pair<std::vector<Document>, std::vector<Document>> split_map_servers(const std::vector<Document>& servers) {
    std::pair<std::vector<Document>, std::vector<Document>> split;
    for (const auto& server : servers) {
        const Json enabled = member_or_null(server.data, "enabled");
        bool off = enabled.is_boolean() && !enabled.get<bool>();
        (off ? split.second : split.first).push_back(server);
    }
    return split;
}

// An entry is tiled when its file is known and has a TIFF name. A file id missing from the table
// leaves it untiled.
Json mark_tiled(Json entry, const std::unordered_map<std::string, std::string>& file_names) {
    bool tiled = false;
    if (entry.contains("file") && entry["file"].is_string()) {
        auto it = file_names.find(entry["file"].get<std::string>());
        tiled = it != file_names.end() && is_tiff_name(it->second);
    }
    entry["tiled"] = tiled;
    // Only plain grids change type: a grid in "dem.tif" becomes "raster", while a scene stays
    // "optical" or "radar" and a ".asc" grid stays "grid".
    if (tiled && entry["layer_type"] == "grid") entry["layer_type"] = "raster";
    return entry;
}

Result<Json> layer_catalog(const Context& ctx, const Json&) {
    auto sources = catalog_docs_by_name(ctx, "sources");
    if (!sources) return sources.error();
    auto servers = catalog_docs_by_name(ctx, "map_servers");
    if (!servers) return servers.error();
    auto files = catalog_docs_by_name(ctx, "files");
    if (!files) return files.error();

    // These pointers lead into the files list, which must not grow or be reordered while they are
    // in use.
    std::vector<const Document*> grid_files;
    std::unordered_map<std::string, std::string> file_names;
    for (const auto& file : *files) {
        if (is_grid_file_name(file)) grid_files.push_back(&file);
        if (auto name = doc_str(file, "name")) file_names.emplace(file.id, *name);
    }

    std::unordered_set<std::string> shown_files;
    std::vector<Json> entries;
    for (const auto& source : *sources) {
        auto kind = doc_str(source, "kind");
        auto file = doc_str(source, "file");
        // A raster source without a file gets no image entry, though it still appears under
        // "sources".
        if (kind && *kind == "raster" && file) {
            entries.push_back(raster_source_entry(source, *file));
            shown_files.insert(*file);
        } else if (kind && *kind == "imagery") {
            auto added = add_scenes(ctx, source, shown_files, entries);
            if (!added) return added.error();
        }
    }
    // Runs after the sources, because shown_files is complete only then; otherwise a file could
    // appear both by itself and through its source.
    for (const Document* file : grid_files)
        if (!shown_files.count(file->id)) entries.push_back(picture_file_entry(*file));
    for (auto& entry : entries) entry = mark_tiled(std::move(entry), file_names);
    // The stable sort keeps entries of equal date in the order gathered: sources by name first,
    // then loose files.
    std::stable_sort(entries.begin(), entries.end(), newer_entry);

    Json images = Json::array();
    // Cuts after sorting, so the entries dropped are the last in date order. Moving the items out
    // keeps the vector's length: 1,300 entries give 1,000 images and an images_total of 1,300.
    for (std::size_t i = 0; i < entries.size() && i < kCatalogMaxImages; ++i) images.push_back(std::move(entries[i]));

    auto [on, off] = split_map_servers(*servers);
    Json grids = Json::array();
    // Holds every grid file, including those a source already stands for, unlike the images.
    for (const Document* file : grid_files) grids.push_back(pick_fields(*file, {"name"}));
    return Json{{"sources", picked_list(*sources, kSourceFields)},
                {"servers", picked_servers(ctx, on, kServerFields)},
                {"off", picked_servers(ctx, off, kOffServerFields)},
                {"grids", std::move(grids)},
                {"images", std::move(images)},
                {"images_total", entries.size()}};
}

// Both commands ask for the same right, so a caller who may open the catalogue may also ask about
// a point.
void register_map_catalog(Registry& reg) {
    Command catalog = new_command("maps.layer_catalog", "What can go on a map", layer_catalog);
    catalog = command_help(std::move(catalog), "The data sources, map servers and grid files you can add to a map.");
    add_command(reg, command_permission(std::move(catalog), "maps:read"));

    Command info = new_command("maps.feature_info", "What is here", feature_info);
    info = command_help(std::move(info), "The features closest to a point, nearest first, for a pop-up.");
    info = command_args(std::move(info),
                        {
                            catalog_arg(required(ref_field("source", "sources")), "The data source to look in"),
                            catalog_arg(required(float_field("lon")), "Longitude of the point"),
                            catalog_arg(required(float_field("lat")), "Latitude of the point"),
                            catalog_arg(with_default(float_field("tolerance_km"), 0.5),
                                        "How far to look, in kilometres (at most 50)"),
                        });
    add_command(reg, command_permission(std::move(info), "maps:read"));
}

}  // namespace vuo
