/*
 * Declares the kinds of data this module stores, with their fields, scopes, actions and hooks, and
 * registers them together with the module's checks, guides, seeds, commands and tools. Each
 * builder starts from data_kind, moves the Resource through helpers that hand back the changed
 * one, and returns it to be added to the registry. Several read-only fields are worked out by the
 * hooks bound here, such as the size and box of an area. The order in register_sources matters
 * where a later step extends a kind that an earlier one added.
 */
#include "kernel/registry/registry.h"
#include "modules/register_modules.h"
#include "modules/sources/checks.h"
#include "modules/sources/sources.h"
#include "modules/sources/tools.h"

namespace vuo {

namespace {

// Common start of the kinds below: it puts them in the "data" group and sets the scope, which a
// builder has to choose because there is no default here.
Resource data_kind(std::string name, std::string singular, std::string title, std::string help, ResourceScope scope) {
    Resource r = new_resource(std::move(name), std::move(singular), std::move(title));
    r = resource_group(std::move(r), "data");
    r = resource_help(std::move(r), std::move(help));
    r.scope = scope;
    return r;
}

// One definition for the kinds that have a name, so required, listed and searched stay the same
// for them. Where names may not repeat, the builder wraps this in unique.
Field name_field() { return searched(listed(required(text_field("name")))); }

// The "guide" field and its length check are not in this list; attach_category_guides adds them
// after registration.
Resource categories_resource() {
    Resource r = data_kind("categories", "category", "Categories",
                           "Labels for sorting sources, areas of interest and other items.", ResourceScope::shared);
    // The built-in rows in the seeds use the applies_to values "source" and "aoi", so those two
    // have to stay in the list. The same rows set builtin to true, while the default marks a
    // category made by a person as false.
    return resource_fields(std::move(r), {
        unique(name_field(), Unique::org),
        listed(with_default(enum_field("applies_to", {"any", "source", "aoi", "annotation", "model", "report"}), "any")),
        field_help(text_field("color"), "A colour such as #2b8a3e"),
        text_field("icon"),
        ref_field("parent", "categories"),
        long_field("description"),
        read_only(with_default(bool_field("builtin"), false)),
    });
}

// area_km2 and bbox are read-only because check_aoi_geometry works them out from the geometry in
// both hooks; a value from elsewhere could disagree with the shape.
Resource aois_resource() {
    Resource r = data_kind("aois", "area", "Areas of interest", "Named places you work on, drawn as polygons.",
                           ResourceScope::org);
    r = resource_fields(std::move(r), {
        name_field(),
        field_help(required(geo_field("geometry")), "A Polygon or MultiPolygon"),
        listed(ref_field("category", "categories")),
        listed(tags_field("tags")),
        long_field("description"),
        text_field("color"),
        field_help(listed(text_field("country")), "Two-letter country code, when known"),
        read_only(listed(float_field("area_km2"))),
        field_help(read_only(json_field("bbox")), "[min_lon, min_lat, max_lon, max_lat]"),
        with_default(int_field("sensitivity"), 0),
    });
    // Runs on the whole new document, so an area without a geometry is refused here as well.
    r = on_before_create(std::move(r), [](const Context&, NewDoc& doc) { return check_aoi_geometry(doc.data); });
    return on_before_update(std::move(r), [](const Context&, const Document&, Json& changes) -> Result<void> {
        // check_aoi_geometry refuses data that has no geometry, so a change that only renames an
        // area has to return before it. A change that sets geometry to null does contain the key,
        // goes on and is refused.
        if (!changes.is_object() || !changes.contains("geometry")) return {};
        return check_aoi_geometry(changes);
    });
}

// feature_count and bbox describe the features of the source, so callers may not set them; the
// hooks of the features kind and the refresh_stats action ask for a recount.
Resource sources_resource() {
    Resource r = data_kind("sources", "source", "Data sources",
                           "Where data comes from: features you loaded, a raster file, or a map service on the web.",
                           ResourceScope::org);
    r = resource_fields(std::move(r), {
        name_field(),
        listed(with_default(
            enum_field("kind", {"vector", "table", "raster", "imagery", "tiles", "wms", "stream", "document"}), "vector")),
        listed(ref_field("category", "categories")),
        long_field("description"),
        field_help(url_field("uri"), "Address of a map service or live feed (kinds tiles, wms and stream)"),
        field_help(file_field("file"), "A stored file: a raster grid or a document"),
        field_help(text_field("format"), "geojson, csv, grid, ..."),
        listed(with_default(enum_field("status", {"empty", "loading", "ready", "error"}), "empty")),
        read_only(listed(with_default(int_field("feature_count"), 0))),
        field_help(read_only(json_field("bbox")), "[min_lon, min_lat, max_lon, max_lat] of everything in it"),
        field_help(json_field("schema"), "Property names and their types, filled in when data is loaded"),
        field_help(json_field("style"), "How to draw it: {color, width, opacity, label_field}"),
        read_only(with_default(text_field("crs"), "EPSG:4326")),
        text_field("license"),
        text_field("provider"),
        tags_field("tags"),
        with_default(int_field("sensitivity"), 0),
        field_help(with_default(int_field("refresh_secs"), 0), "For live feeds: seconds between fetches, 0 means never"),
        json_field("meta"),
    });
    // Both actions take the source they are called on and ignore their arguments. "clear" removes
    // the features but keeps the source itself.
    r = resource_actions(std::move(r), {
        new_action("refresh_stats", "Recount features", refresh_stats_action),
        new_action("clear", "Remove all features", clear_source_action),
    });
    // Features carry a copy of the sensitivity of their source, so it is passed on after each
    // update of the source, whichever field changed.
    r = on_after_update(std::move(r), copy_source_sensitivity);
    // Runs before the source goes, so a failure to remove its features is reported while the
    // source is still there.
    return on_before_delete(std::move(r), delete_features_of_source);
}

// A feature is tied to its source for life: creation reads the source, and check_feature_change
// refuses a later move.
Resource features_resource() {
    Resource r = data_kind("features", "feature", "Features",
                           "One map feature: a geometry and its properties. Load many at once with `ingest.file`.",
                           ResourceScope::org);
    // Sorted by the number prepare_new_feature hands out. It gives a position, not an identity,
    // since two creates at the same moment may share one.
    r = resource_sort(std::move(r), "seq", false);
    r = resource_title_field(std::move(r), "label");
    // Features are the only kind in these builders that switches history off.
    r.history = false;
    r = resource_fields(std::move(r), {
        listed(required(ref_field("source", "sources"))),
        geo_field("geometry"),
        with_default(json_field("properties"), Json::object()),
        searched(listed(text_field("label"))),
        field_help(text_field("fid"), "The id this feature had where it came from"),
        field_help(read_only(listed(int_field("seq"))), "Position inside its source"),
        field_help(read_only(with_default(int_field("sensitivity"), 0)), "Follows the source"),
        read_only(float_field("minx")),
        read_only(float_field("miny")),
        read_only(float_field("maxx")),
        read_only(float_field("maxy")),
    });
    // The two checks before a write fill in derived fields; the three hooks after it share one
    // function, because adding, changing or removing a feature can each alter the count or the box
    // of the source.
    r = on_before_create(std::move(r), prepare_new_feature);
    r = on_before_update(std::move(r), check_feature_change);
    r = on_after_create(std::move(r), recount_feature_source);
    r = on_after_update(std::move(r), recount_feature_source);
    return on_after_delete(std::move(r), recount_feature_source);
}

// The seeds fill cost, layer_type and time_step from their own tables, so a value dropped from one
// of these lists may leave a built-in server refused at the next open.
Resource map_servers_resource() {
    Resource r = data_kind("map_servers", "server", "Map servers",
                           "Web map services that supply a background map or extra layers: tile servers (xyz) and WMS.",
                           ResourceScope::shared);
    // The zoom defaults, 0 and 19, apply to servers that state none; the built-in rows carry their
    // own maximum, for example 7 for the daily land temperature.
    return resource_fields(std::move(r), {
        name_field(),
        listed(with_default(enum_field("kind", {"xyz", "wms"}), "xyz")),
        // Paid services carry their key in the address: only those who may change the server read it.
        hides_keys(field_help(required(url_field("url")), "xyz: https://host/{z}/{x}/{y}.png. wms: the service address.")),
        field_help(text_field("layers"), "WMS layer names, separated by commas"),
        text_field("attribution"),
        field_help(listed(with_default(bool_field("basemap"), false)), "Use as a background map"),
        field_help(listed(with_default(enum_field("cost", {"free", "paid"}), "free")),
                   "Paid services need a key from the supplier. Put it in the address, or add it on the Services page."),
        field_help(listed(with_default(enum_field("layer_type", {"map", "optical", "thermal", "radar", "elevation", "night"}),
                                       "map")),
                   "What the picture shows: a map, ordinary photos (optical), heat (thermal), radar, height, or night "
                   "lights."),
        field_help(text_field("resolution"), "How sharp it is, in words, for example \"10 m, every day\""),
        field_help(with_default(enum_field("time_step", {"none", "day", "month"}), "none"),
                   "none: one picture. day or month: the address has {time} and the person picks the date (day is "
                   "2026-10-23, month is 2026_10)."),
        long_field("description"),
        listed(with_default(bool_field("enabled"), true)),
        with_default(int_field("min_zoom"), 0),
        with_default(int_field("max_zoom"), 19),
        read_only(with_default(bool_field("builtin"), false)),
    });
}

// Only the name and the mapping are required. The defaults describe a plain csv file: a comma
// between columns and no rows to skip.
Resource mapping_presets_resource() {
    Resource r = data_kind("mapping_presets", "preset", "Import presets",
                           "Saved answers to \"which column is the latitude?\", so the next file of the same kind loads "
                           "in one step.",
                           ResourceScope::org);
    return resource_fields(std::move(r), {
        name_field(),
        listed(with_default(enum_field("format", {"csv", "geojson", "json"}), "csv")),
        field_help(required(json_field("mapping")),
                   "{lat, lon, wkt, id, label, properties: [..] or \"*\", types: {column: int|float|bool|text|time}}"),
        with_default(text_field("delimiter"), ","),
        with_default(int_field("skip_rows"), 0),
        long_field("description"),
    });
}

// Both name and code are unique across the installation. The seeds look up a country by code first
// and then by name, and rely on neither being shared by two countries.
Resource countries_resource() {
    Resource r = data_kind("countries", "country", "Countries",
                           "Reference list of countries with rough bounds, used for place search and filters.",
                           ResourceScope::global);
    // bbox puts longitude first, while the centre is kept in two named fields, so the order
    // matters only for the box.
    return resource_fields(std::move(r), {
        unique(name_field(), Unique::all),
        field_help(unique(searched(listed(required(text_field("code")))), Unique::all), "Two-letter code, such as AE"),
        field_help(text_field("code3"), "Three-letter code, such as ARE"),
        listed(text_field("region")),
        field_help(json_field("bbox"), "[min_lon, min_lat, max_lon, max_lat], rough"),
        field_help(float_field("lat"), "Centre latitude"),
        field_help(float_field("lon"), "Centre longitude"),
    });
}

// The order field decides both the default sorting and which pictures a guide shows first; equal
// values are allowed, and 0 is the default.
Resource category_attachments_resource() {
    Resource r = data_kind("category_attachments", "attachment", "Guide pictures and files",
                           "Pictures and files that show how to recognise a category.", ResourceScope::shared);
    r = resource_sort(std::move(r), "order", false);
    r = resource_fields(std::move(r), {
        listed(required(ref_field("category", "categories"))),
        field_help(required(file_field("file")), "A file you stored in your organization."),
        listed(text_field("caption")),
        listed(with_default(int_field("order"), 0)),
    });
    // The same length check runs on the whole document at creation and on the changed fields alone
    // at an update.
    r = on_before_create(std::move(r), [](const Context&, NewDoc& doc) { return check_caption_length(doc.data); });
    return on_before_update(std::move(r),
                            [](const Context&, const Document&, Json& changes) { return check_caption_length(changes); });
}

}  // namespace

// Called with a registry that does not hold these kinds yet. Add a new kind before the step that
// extends it.
void register_sources(Registry& reg) {
    add_resource(reg, categories_resource());
    add_resource(reg, aois_resource());
    add_resource(reg, sources_resource());
    add_resource(reg, features_resource());
    add_resource(reg, map_servers_resource());
    add_resource(reg, mapping_presets_resource());
    add_resource(reg, countries_resource());
    // Comes after the kinds above have been added, so the checks can find the ones they attach to.
    attach_source_checks(reg);
    // Needs categories, added first. The attachments kind itself may follow, since its rows are
    // touched only when a category is deleted.
    attach_category_guides(reg);
    add_resource(reg, category_attachments_resource());
    register_category_guide(reg);
    extend_categories(reg);
    register_source_commands(reg);
    // The start hooks create documents through the engine, so they are only registered here and
    // run later, when an engine opens.
    register_source_seeds(reg);
    register_source_tools(reg);
}

}  // namespace vuo
