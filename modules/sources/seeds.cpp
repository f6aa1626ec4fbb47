// The reference data every organisation shares: built-in categories, countries and map servers, installed
// and completed at every engine open. A second open with the same settings writes nothing.
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "kernel/validate/validate.h"
#include "modules/sources/checks.h"
#include "modules/sources/sources.h"

namespace vuo {

namespace {

// One built-in category. The name is the key that seed_categories looks for, so changing a name
// here adds a second category beside the stored one. A new colour or applies_to reaches only
// installations where the row is still missing.
struct BuiltinCategory {
    const char* name;
    const char* color;
    // Has to be one of the values of the applies_to field in categories_resource.
    const char* applies_to;
};

// The position in this table is also the index that the look-up for missing names hands back.
const BuiltinCategory kBuiltinCategories[] = {
    {"Imagery", "#1c7ed6", "source"},     {"Elevation", "#8d6e63", "source"},
    {"Land cover", "#2b8a3e", "source"},  {"Boundaries", "#868e96", "source"},
    {"Infrastructure", "#e8590c", "source"}, {"Environment", "#12b886", "source"},
    {"Weather", "#74c0fc", "source"},     {"Population", "#d6336c", "source"},
    {"Points of interest", "#f59f00", "source"}, {"Transport", "#7048e8", "source"},
    {"Site", "#f03e3e", "aoi"},           {"Region", "#5c7cfa", "aoi"},
    {"Corridor", "#ae3ec9", "aoi"},
};

// The rows are filled by position: the centre is latitude then longitude, but the box starts with
// longitude. For the first row 24, 54 is the centre, and 51, 22.5, 56.5, 26.1 runs west, south,
// east, north.
struct SeedCountry {
    // First key of the look-up. A stored country with this code is left as it is, even if its
    // other fields differ from the row.
    const char* code;
    const char* code3;
    const char* name;
    const char* region;
    double lat, lon;
    // The same order as the stored bbox, into which seed_countries copies the four numbers.
    double west, south, east, north;
};

// Each box has west below east and south below north, so none crosses the 180 degree line: the one
// for Russia ends at 180. The boxes are rough; the one for the United States starts at -125 and
// leaves out Alaska and Hawaii.
const SeedCountry kSeedCountries[] = {
    {"AE", "ARE", "United Arab Emirates", "Middle East", 24, 54, 51, 22.5, 56.5, 26.1},
    {"SA", "SAU", "Saudi Arabia", "Middle East", 24, 45, 34.5, 16, 55.7, 32.2},
    {"OM", "OMN", "Oman", "Middle East", 21, 57, 52, 16.6, 59.9, 26.4},
    {"QA", "QAT", "Qatar", "Middle East", 25.3, 51.2, 50.7, 24.4, 51.7, 26.2},
    {"BH", "BHR", "Bahrain", "Middle East", 26, 50.55, 50.4, 25.5, 50.8, 26.3},
    {"KW", "KWT", "Kuwait", "Middle East", 29.3, 47.5, 46.5, 28.5, 48.5, 30.1},
    {"YE", "YEM", "Yemen", "Middle East", 15.5, 48, 42.5, 12.1, 54.5, 19},
    {"IQ", "IRQ", "Iraq", "Middle East", 33, 44, 38.8, 29, 48.6, 37.4},
    {"IR", "IRN", "Iran", "Middle East", 32, 53, 44, 25, 63.3, 39.8},
    {"JO", "JOR", "Jordan", "Middle East", 31, 36.5, 34.9, 29.2, 39.3, 33.4},
    {"LB", "LBN", "Lebanon", "Middle East", 33.9, 35.9, 35.1, 33, 36.6, 34.7},
    {"SY", "SYR", "Syria", "Middle East", 35, 38, 35.7, 32.3, 42.4, 37.3},
    {"IL", "ISR", "Israel", "Middle East", 31.5, 34.9, 34.2, 29.5, 35.9, 33.3},
    {"PS", "PSE", "Palestine", "Middle East", 31.9, 35.2, 34.2, 31.2, 35.6, 32.6},
    {"TR", "TUR", "Turkey", "Middle East", 39, 35, 26, 36, 44.8, 42.1},
    {"EG", "EGY", "Egypt", "Africa", 26, 30, 24.7, 22, 36.9, 31.7},
    {"LY", "LBY", "Libya", "Africa", 27, 17, 9.3, 19.5, 25.2, 33.2},
    {"TN", "TUN", "Tunisia", "Africa", 34, 9, 7.5, 30.2, 11.6, 37.4},
    {"DZ", "DZA", "Algeria", "Africa", 28, 3, -8.7, 19, 12, 37.1},
    {"MA", "MAR", "Morocco", "Africa", 32, -6, -13.2, 27.6, -1, 35.9},
    {"SD", "SDN", "Sudan", "Africa", 15, 30, 21.8, 8.7, 38.6, 22.2},
    {"ET", "ETH", "Ethiopia", "Africa", 9, 39, 33, 3.4, 48, 14.9},
    {"KE", "KEN", "Kenya", "Africa", 0, 38, 33.9, -4.7, 41.9, 5},
    {"TZ", "TZA", "Tanzania", "Africa", -6, 35, 29.3, -11.8, 40.5, -1},
    {"UG", "UGA", "Uganda", "Africa", 1, 32, 29.5, -1.5, 35, 4.2},
    {"NG", "NGA", "Nigeria", "Africa", 9, 8, 2.7, 4.2, 14.7, 13.9},
    {"GH", "GHA", "Ghana", "Africa", 8, -1, -3.3, 4.7, 1.2, 11.2},
    {"ZA", "ZAF", "South Africa", "Africa", -29, 24, 16.4, -34.9, 32.9, -22.1},
    {"PK", "PAK", "Pakistan", "Asia", 30, 70, 60.8, 23.6, 77.9, 37.1},
    {"IN", "IND", "India", "Asia", 21, 78, 68.1, 6.7, 97.4, 35.7},
    {"BD", "BGD", "Bangladesh", "Asia", 24, 90, 88, 20.7, 92.7, 26.6},
    {"LK", "LKA", "Sri Lanka", "Asia", 7.9, 80.7, 79.5, 5.9, 81.9, 9.9},
    {"AF", "AFG", "Afghanistan", "Asia", 33.9, 67.7, 60.5, 29.4, 74.9, 38.5},
    {"KZ", "KAZ", "Kazakhstan", "Asia", 48, 68, 46.5, 40.5, 87.4, 55.5},
    {"UZ", "UZB", "Uzbekistan", "Asia", 41, 64, 56, 37.2, 73.2, 45.6},
    {"RU", "RUS", "Russia", "Europe", 61.5, 105, 19.6, 41.2, 180, 81.9},
    {"CN", "CHN", "China", "Asia", 35, 103, 73.5, 18.2, 134.8, 53.6},
    {"JP", "JPN", "Japan", "Asia", 36, 138, 122.9, 24, 145.8, 45.6},
    {"KR", "KOR", "South Korea", "Asia", 36.5, 127.8, 125, 33.1, 129.6, 38.6},
    {"ID", "IDN", "Indonesia", "Asia", -2, 118, 95, -11, 141, 6.1},
    {"MY", "MYS", "Malaysia", "Asia", 4, 109, 99.6, 0.8, 119.3, 7.4},
    {"SG", "SGP", "Singapore", "Asia", 1.35, 103.8, 103.6, 1.2, 104.1, 1.5},
    {"TH", "THA", "Thailand", "Asia", 15, 101, 97.3, 5.6, 105.7, 20.5},
    {"VN", "VNM", "Vietnam", "Asia", 16, 106, 102.1, 8.5, 109.5, 23.4},
    {"PH", "PHL", "Philippines", "Asia", 12, 122, 116.9, 4.6, 126.6, 21.1},
    {"AU", "AUS", "Australia", "Oceania", -25, 134, 112.9, -43.7, 153.7, -10.6},
    {"NZ", "NZL", "New Zealand", "Oceania", -41, 174, 166.4, -47.3, 178.6, -34.4},
    {"GB", "GBR", "United Kingdom", "Europe", 54, -2, -8.2, 49.9, 1.8, 60.9},
    {"IE", "IRL", "Ireland", "Europe", 53.4, -8, -10.7, 51.4, -6, 55.4},
    {"FR", "FRA", "France", "Europe", 46.5, 2.5, -5.2, 41.3, 9.6, 51.1},
    {"DE", "DEU", "Germany", "Europe", 51, 10, 5.9, 47.2, 15.1, 55.1},
    {"ES", "ESP", "Spain", "Europe", 40, -3.7, -9.4, 35.9, 4.4, 43.8},
    {"IT", "ITA", "Italy", "Europe", 42.8, 12.5, 6.6, 36.6, 18.6, 47.1},
    {"NL", "NLD", "Netherlands", "Europe", 52.2, 5.5, 3.3, 50.7, 7.3, 53.6},
    {"PL", "POL", "Poland", "Europe", 52, 19, 14.1, 49, 24.2, 54.9},
    {"UA", "UKR", "Ukraine", "Europe", 49, 31, 22.1, 44.3, 40.3, 52.4},
    {"GR", "GRC", "Greece", "Europe", 39, 22, 19.4, 34.8, 28.3, 41.8},
    {"SE", "SWE", "Sweden", "Europe", 62, 15, 11, 55.3, 24.2, 69.1},
    {"NO", "NOR", "Norway", "Europe", 62, 10, 4.6, 57.9, 31.1, 71.2},
    {"CH", "CHE", "Switzerland", "Europe", 46.8, 8.2, 5.9, 45.8, 10.5, 47.8},
    {"US", "USA", "United States", "North America", 39.5, -98.5, -125, 24.4, -66.9, 49.4},
    {"CA", "CAN", "Canada", "North America", 56, -96, -141, 41.7, -52.6, 83.1},
    {"MX", "MEX", "Mexico", "North America", 23, -102, -118.4, 14.5, -86.7, 32.7},
    {"BR", "BRA", "Brazil", "South America", -10, -52, -74, -33.8, -34.8, 5.3},
    {"AR", "ARG", "Argentina", "South America", -34, -64, -73.6, -55.1, -53.6, -21.8},
    {"CL", "CHL", "Chile", "South America", -33, -71, -75.7, -55.9, -66.4, -17.5},
    {"CO", "COL", "Colombia", "South America", 4, -73, -79, -4.2, -66.9, 12.5},
    {"PE", "PER", "Peru", "South America", -10, -76, -81.3, -18.4, -68.7, 0},
    {"CY", "CYP", "Cyprus", "Europe", 35, 33, 32.2, 34.5, 34.7, 35.8},
};

// One map server to install. The rows are filled by position, and several neighbouring fields are
// text, so two swapped values would still compile. The name is the only key that ties a row to a
// stored server.
struct BuiltinMapServer {
    const char* name;
    // A template whose braces are filled in per tile. Note that some services put {y} before {x}.
    const char* url;
    const char* attribution;
    // "free" also decides that a new server starts enabled; see map_server_from_row.
    const char* cost;
    const char* layer_type;
    const char* resolution;
    // "day" and "month" belong to rows whose address contains {time}; rows with a fixed picture
    // say "none".
    const char* time_step;
    // Empty text means there is nothing to tell, and refresh_builtin_map_server then skips the
    // field.
    const char* description;
    // Written only when the server is created, so a new value here does not reach servers already
    // stored.
    int max_zoom;
    bool basemap;
};

// The key rows carry PASTE_YOUR_KEY where the supplier's key goes; a person replaces it with their own.
const BuiltinMapServer kBuiltinMapServers[] = {
    {"Satellite (Esri, free)",
     "https://server.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}",
     "Esri, Maxar, Earthstar Geographics", "free", "optical", "As sharp as 0.3 m, varies by place", "none",
     "Photos of the ground, taken from space and aircraft.", 19, true},
    {"Streets (Esri, free)",
     "https://server.arcgisonline.com/ArcGIS/rest/services/World_Street_Map/MapServer/tile/{z}/{y}/{x}",
     "Esri, HERE, Garmin, OpenStreetMap contributors", "free", "map", "Street map", "none", "", 19, true},
    {"Terrain (OpenTopoMap, free)", "https://tile.opentopomap.org/{z}/{x}/{y}.png",
     "(c) OpenStreetMap contributors, SRTM, OpenTopoMap (CC-BY-SA)", "free", "elevation", "Map with contour lines",
     "none", "", 17, true},
    {"Satellite (Mapbox, needs a key)",
     "https://api.mapbox.com/styles/v1/mapbox/satellite-v9/tiles/256/{z}/{x}/{y}?access_token=PASTE_YOUR_KEY",
     "(c) Mapbox, (c) Maxar", "paid", "optical", "Varies by place", "none", "", 19, true},
    {"Streets (Mapbox, needs a key)",
     "https://api.mapbox.com/styles/v1/mapbox/streets-v12/tiles/256/{z}/{x}/{y}?access_token=PASTE_YOUR_KEY",
     "(c) Mapbox, (c) OpenStreetMap contributors", "paid", "map", "Street map", "none", "", 19, true},
    {"Satellite (MapTiler, needs a key)",
     "https://api.maptiler.com/tiles/satellite-v2/{z}/{x}/{y}.jpg?key=PASTE_YOUR_KEY", "(c) MapTiler, (c) Maxar",
     "paid", "optical", "Varies by place", "none", "", 19, true},
    {"Outdoors (Thunderforest, needs a key)",
     "https://tile.thunderforest.com/outdoors/{z}/{x}/{y}.png?apikey=PASTE_YOUR_KEY",
     "(c) Thunderforest, (c) OpenStreetMap contributors", "paid", "map", "Trails and terrain map", "none", "", 18, true},
    {"Sentinel-2 cloudless 2021 (EOX, free)",
     "https://tiles.maps.eox.at/wmts/1.0.0/s2cloudless-2021_3857/default/GoogleMapsCompatible/{z}/{y}/{x}.jpg",
     "Sentinel-2 cloudless by EOX IT Services (contains Copernicus data 2021)", "free", "optical",
     "10 m, one picture for the year", "none",
     "The whole world without clouds, made from a year of Sentinel-2 pictures. Free for non-commercial use; credit "
     "EOX.",
     14, false},
    {"True colour, daily (NASA MODIS, free)",
     "https://gibs.earthdata.nasa.gov/wmts/epsg3857/best/MODIS_Terra_CorrectedReflectance_TrueColor/default/{time}/"
     "GoogleMapsCompatible_Level9/{z}/{y}/{x}.jpg",
     "NASA EOSDIS GIBS, MODIS Terra", "free", "optical", "250 m, every day", "day",
     "How the Earth looked on the day you pick. Clouds and gaps are real.", 9, false},
    {"Land temperature, daily (NASA MODIS, free)",
     "https://gibs.earthdata.nasa.gov/wmts/epsg3857/best/MODIS_Terra_Land_Surface_Temp_Day/default/{time}/"
     "GoogleMapsCompatible_Level7/{z}/{y}/{x}.png",
     "NASA EOSDIS GIBS, MODIS Terra", "free", "thermal", "1 km, every day", "day",
     "How hot the ground was in the daytime. Cloudy places have no value.", 7, false},
    {"Sea temperature, daily (NASA, free)",
     "https://gibs.earthdata.nasa.gov/wmts/epsg3857/best/GHRSST_L4_MUR_Sea_Surface_Temperature/default/{time}/"
     "GoogleMapsCompatible_Level7/{z}/{y}/{x}.png",
     "NASA EOSDIS GIBS, GHRSST MUR", "free", "thermal", "1 km, every day", "day",
     "How warm the surface of the sea was on the day you pick.", 7, false},
    {"Night lights 2016 (NASA, free)",
     "https://gibs.earthdata.nasa.gov/wmts/epsg3857/best/VIIRS_Black_Marble/default/2016-01-01/"
     "GoogleMapsCompatible_Level8/{z}/{y}/{x}.png",
     "NASA EOSDIS GIBS, VIIRS Black Marble", "free", "night", "500 m, one picture for the year", "none",
     "Where the lights are on at night.", 8, false},
    {"Hillshade (Esri, free)",
     "https://server.arcgisonline.com/ArcGIS/rest/services/Elevation/World_Hillshade/MapServer/tile/{z}/{y}/{x}",
     "Esri, USGS, NOAA", "free", "elevation", "Shaded relief", "none",
     "Hills and valleys drawn with light and shadow. Lower the opacity to lay it over another picture.", 16, false},
    {"Monthly mosaic (Planet, needs a key)",
     "https://tiles.planet.com/basemaps/v1/planet-tiles/global_monthly_{time}_mosaic/gmap/{z}/{x}/{y}.png"
     "?api_key=PASTE_YOUR_KEY",
     "(c) Planet Labs PBC", "paid", "optical", "4.7 m, every month", "month",
     "A cloud-free picture of the whole world for each month. Needs a Planet Basemaps plan.", 15, false},
};

// The configured server's descriptive fields; its address and attribution come from elsewhere.
const BuiltinMapServer kOpenStreetMapRow = {
    "OpenStreetMap", "", "(c) OpenStreetMap contributors", "free", "map", "Street map", "none", "", 19, true};

// Servers that seed_map_servers deletes when it finds them without an organization. A name must
// not stand here and in kBuiltinMapServers at once: the list of stored servers is read before the
// deletion, so the later loop would still find the deleted one there.
const char* const kRetiredMapServers[] = {"Light (CARTO, free)", "Dark (CARTO, free)"};

// A refusal of one row by the kinds' checks (a person's edit the built-in data no longer fits) is written
// down and passed over; anything else, such as a database failure, still ends the open.
Result<void> skip_or_fail(const char* hook, const std::string& row, const Error& error) {
    // These three kinds say that one row does not fit. Going on after any other error could leave
    // the rest of the seeding to run against a failing database.
    if (error.kind != ErrorKind::invalid && error.kind != ErrorKind::conflict && error.kind != ErrorKind::forbidden)
        return error;
    // The hook and the row are named, because the open itself goes on and this line is the only
    // trace left by this function.
    std::fprintf(stderr, "seed %s: skipped %s: %s\n", hook, row.c_str(), error.message.c_str());
    return {};
}

// The same in a hook the open may skip: a skipped row is tried (and said) again at the next open.
Result<void> skip_or_fail(const Context& ctx, const char* hook, const std::string& row, const Error& error) {
    // The version with three arguments decides and writes the message; this one only adds the
    // count.
    auto r = skip_or_fail(hook, row, error);
    // Counted only when the row was passed over, not when the error is returned. The categories
    // and countries hooks come through here, while the map server hook calls the version that does
    // not count.
    if (r) ctx.engine->seed_rows_skipped.fetch_add(1);
    return r;
}

// The look-up by name each built-in server had: the oldest organisation-less one among the first 50 of
// that name, oldest first; same names of organisations are passed over.
constexpr std::size_t kNameLookupLimit = 50;

// Relies on servers being sorted oldest first. The answer is a copy, so it stays usable whatever
// happens to the list.
std::optional<Document> global_named(const std::vector<Document>& servers, const std::string& name) {
    std::size_t seen = 0;
    for (const Document& doc : servers) {
        // Data that is not an object gives end() on both sides, so the test below passes over it
        // without a look-up.
        auto it = doc.data.is_object() ? doc.data.find("name") : doc.data.end();
        if (it == doc.data.end() || !it->is_string() || it->get_ref<const std::string&>() != name) continue;
        // Counts each server of that name, with or without an organization. If 50 servers of
        // organizations are older than the shared one, the 51st match ends the loop and the answer
        // is none.
        if (++seen > kNameLookupLimit) break;
        if (!doc.org) return doc;
    }
    return std::nullopt;
}

// Every stored map server with one of the seeded names, oldest first, in one read: a look-up per name took
// most of the hook's time. The names differ, so what the hook writes for one name changes nobody else's.
Result<std::vector<Document>> servers_named_as_seeds(Engine& engine) {
    // Built once and kept, since the text depends only on the sizes of the tables, which are
    // fixed.
    static const std::string sql = [] {
        std::string text = std::string("SELECT ") + kDocColumns +
                           " FROM docs WHERE kind = 'map_servers' AND json_extract(data, '$.name') IN (?1";
        // One for OpenStreetMap, 2 retired and 14 built-in names make 17, so the loop adds ?2 to
        // ?17 after the ?1 already in the text.
        const std::size_t names = 1 + std::size(kRetiredMapServers) + std::size(kBuiltinMapServers);
        for (std::size_t i = 2; i <= names; ++i) text += ", ?" + std::to_string(i);
        // rowid settles the order of servers created at the same time, so global_named picks the
        // same one at each open.
        return text + ") ORDER BY created_at ASC, rowid ASC";
    }();
    // The number of values has to equal the number of placeholders above; their order does not
    // matter inside IN. A further table of names has to be added in both places.
    SqlParams names{std::string(kOpenStreetMapRow.name)};
    for (const char* retired : kRetiredMapServers) names.emplace_back(std::string(retired));
    for (const auto& row : kBuiltinMapServers) names.emplace_back(std::string(row.name));
    return db_query_docs(*engine.db, sql, names);
}

// The fields that may be filled in on a server that is already stored. New servers get them from
// here as well, so a key added here reaches both.
Json map_server_details(const BuiltinMapServer& row) {
    return Json{{"cost", row.cost},
                {"description", row.description},
                {"layer_type", row.layer_type},
                {"resolution", row.resolution},
                {"time_step", row.time_step}};
}

// These names serve twice: to register the hooks and to say in the log which one skipped a row.
const char* const kCategoriesHook = "sources.categories";
const char* const kCountriesHook = "sources.countries";
const char* const kBasemapHook = "sources.basemap";

// Adds the built-in categories that are missing and leaves stored ones untouched, so edits by a
// person survive and a complete set leads to no writes.
Result<void> seed_categories(const Context& ctx) {
    std::vector<Json> names;
    // In table order, so that an index into names is also an index into kBuiltinCategories.
    for (const auto& row : kBuiltinCategories) names.emplace_back(row.name);
    auto missing = missing_field_values(*ctx.engine, "categories", "name", names, FieldScope::installation);
    if (!missing) return missing.error();
    for (std::size_t i : *missing) {
        const auto& row = kBuiltinCategories[i];
        Json data{{"name", row.name}, {"color", row.color}, {"applies_to", row.applies_to}, {"builtin", true}};
        // A refused row is passed over and the loop goes on with the next; only an error that
        // skip_or_fail hands back ends the hook.
        if (auto made = create_doc(ctx, "categories", std::move(data)); !made)
            if (auto r = skip_or_fail(ctx, kCategoriesHook, row.name, made.error()); !r) return r;
    }
    return {};
}

// Works in two rounds: first the codes that are missing, then, among those, the names that are
// missing too. Only a country absent by both is created.
Result<void> seed_countries(const Context& ctx) {
    std::vector<Json> codes;
    for (const auto& row : kSeedCountries) codes.emplace_back(row.code);
    auto without_code = missing_field_values(*ctx.engine, "countries", "code", codes, FieldScope::any_org);
    if (!without_code) return without_code.error();
    // The usual case once everything is installed, and it saves the second query.
    if (without_code->empty()) return {};
    // A person who changed the code but kept the name still has this country.
    std::vector<Json> names;
    // names now holds only part of the table, so its indexes no longer match kSeedCountries.
    for (std::size_t i : *without_code) names.emplace_back(kSeedCountries[i].name);
    auto without_name = missing_field_values(*ctx.engine, "countries", "name", names, FieldScope::any_org);
    if (!without_name) return without_name.error();
    for (std::size_t j : *without_name) {
        // j counts within without_code, which holds the table index. With without_code {3, 7} and
        // without_name {1}, the second entry is 7, which is Iraq; using j directly would create
        // Saudi Arabia.
        const auto& row = kSeedCountries[(*without_code)[j]];
        // Longitude comes first in bbox, although lat stands before lon in the row.
        Json data{{"name", row.name}, {"code", row.code}, {"code3", row.code3}, {"region", row.region},
                  {"lat", row.lat},   {"lon", row.lon},   {"bbox", Json::array({row.west, row.south, row.east, row.north})}};
        if (auto made = create_doc(ctx, "countries", std::move(data)); !made)
            if (auto r = skip_or_fail(ctx, kCountriesHook, row.name, made.error()); !r) return r;
    }
    return {};
}

// Completes a stored server with details it lacks and never replaces a value it has. The address,
// the zoom and the enabled switch are not among the details, so they are left alone.
Result<void> refresh_builtin_map_server(const Context& ctx, const BuiltinMapServer& row, const Document& stored) {
    Json changes = Json::object();
    const Json details = map_server_details(row);
    for (const auto& item : details.items()) {
        // Without this, a row with an empty description, such as the free streets map, would put
        // empty text where the server has none.
        if (item.value() == "") continue;
        auto it = stored.data.is_object() ? stored.data.find(item.key()) : stored.data.end();
        // Only a missing or null field is filled. A text that a person emptied counts as present
        // and stays empty.
        if (stored.data.is_object() && it != stored.data.end() && !it->is_null()) continue;
        changes[item.key()] = item.value();
    }
    // Returning before update_doc is what keeps a repeated open from writing, and so from running
    // the update hooks for nothing.
    if (changes.empty()) return {};
    // A refused change leaves the server as it was, and the caller goes on with the next row.
    if (auto r = update_doc(ctx, "map_servers", stored.id, std::move(changes)); !r)
        return skip_or_fail(kBasemapHook, row.name, r.error());
    return {};
}

// The full document for a server that does not exist yet: the shared details plus the fields that
// are set only at creation.
Json map_server_from_row(const BuiltinMapServer& row) {
    Json data = map_server_details(row);
    data["name"] = row.name;
    data["kind"] = "xyz";
    data["url"] = row.url;
    data["attribution"] = row.attribution;
    data["basemap"] = row.basemap;
    // Paid rows start switched off, since their address holds a placeholder until a person enters
    // a key. The std::string makes this a comparison of text; two const char pointers would be
    // compared by address.
    data["enabled"] = std::string(row.cost) == "free";
    data["max_zoom"] = row.max_zoom;
    data["builtin"] = true;
    return data;
}

// The configured address in the form the map server checks store it: trimmed, escaped braces undone.
std::string configured_basemap(const Engine& engine) {
    // Wrapped in an object under "url" because unescape_url_braces works on a server's data, not
    // on a bare string.
    Json holder{{"url", std::string(trim_white(engine.config.basemap_url))}};
    unescape_url_braces(holder);
    // seed_openstreetmap compares this with the stored address. Without the same clean-up a
    // trailing space in the setting would look like a change at each open.
    return holder["url"].get<std::string>();
}

// The address checked as the OpenStreetMap server would be, before anything is written.
Result<void> check_basemap_address(const Engine& engine, const std::string& url) {
    // Looked up at run time, so the address is held to the fields of the kind as registered, with
    // whatever other modules added to it.
    const Resource* servers = engine.registry.resource("map_servers");
    if (!servers) return internal_error("map_servers is not registered");
    // Only the verdict is used; the checked fields are dropped, and the server is built
    // separately.
    auto fields = validate_doc(servers->fields, Json{{"name", "OpenStreetMap"}, {"url", url}}, false, true, "server");
    if (!fields) return fields.error();
    // The second round applies the rules for map servers; the kind is given as xyz because that is
    // how the server is created.
    return check_map_server(Json{{"kind", "xyz"}, {"url", url}});
}

// Used when no basemap address is configured. Servers are switched off rather than deleted, so
// keys and other edits are kept. Setting an address again does not switch them back on, since the
// other path leaves enabled alone on stored servers.
Result<void> switch_builtin_servers_off(const Context& ctx) {
    // The limit of 50 leaves room above the 15 servers the tables define, counting OpenStreetMap.
    auto builtin = find_docs_by_field(*ctx.engine, "map_servers", "builtin", Json(true), 50);
    if (!builtin) return builtin.error();
    for (const auto& doc : *builtin) {
        auto enabled = doc.data.is_object() ? doc.data.find("enabled") : doc.data.end();
        // Servers that are already off, or have no proper true or false here, are passed over, so
        // a second open has nothing to write.
        if (!doc.data.is_object() || enabled == doc.data.end() || !enabled->is_boolean() || !enabled->get<bool>())
            continue;
        // The message names the server, or gives its id when it has no name.
        if (auto r = update_doc(ctx, "map_servers", doc.id, Json{{"enabled", false}}); !r)
            if (auto s = skip_or_fail(kBasemapHook, doc_str(doc, "name").value_or(doc.id), r.error()); !s) return s;
    }
    return {};
}

// Creates or re-points the configured server; answers it as stored afterwards (none when it is missing).
Result<std::optional<Document>> seed_openstreetmap(const Context& ctx, const std::string& url,
                                                   const std::vector<Document>& stored) {
    // Looked up before the address is checked, so that an unusable address can still answer with
    // the server as it stands.
    const std::optional<Document> found = global_named(stored, kOpenStreetMapRow.name);
    if (auto usable = check_basemap_address(*ctx.engine, url); !usable) {
        // A wrong setting is reported but does not stop the open: the stored server keeps its old
        // address, and the other built-in servers are still seeded.
        std::fprintf(stderr, "could not use VUO_BASEMAP_URL: %s\n", usable.error().message.c_str());
        return found;
    }
    if (!found) {
        // Leaves out the cost, resolution and other details; seed_map_servers passes the created
        // server to refresh_builtin_map_server, which adds those still missing.
        Json data{{"name", "OpenStreetMap"},
                  {"kind", "xyz"},
                  {"url", url},
                  {"attribution", kOpenStreetMapRow.attribution},
                  {"basemap", true},
                  {"enabled", true},
                  {"builtin", true}};
        auto made = create_doc(ctx, "map_servers", std::move(data));
        if (!made) {
            if (auto r = skip_or_fail(kBasemapHook, "OpenStreetMap", made.error()); !r) return r.error();
            // An empty answer tells the caller that there is no server to refresh. It is a
            // success, unlike the error returned just before it.
            return std::optional<Document>();
        }
        return std::optional<Document>(std::move(*made));
    }
    auto stored_url = doc_str(*found, "url");
    // The same address means no write, which is the normal case at a repeated open.
    if (stored_url && *stored_url == url) return found;
    // Only the address is sent, so a name, colour of text or switch changed by a person is not
    // part of the update.
    auto changed = update_doc(ctx, "map_servers", found->id, Json{{"url", url}});
    if (!changed) {
        if (auto r = skip_or_fail(kBasemapHook, "OpenStreetMap", changed.error()); !r) return r.error();
        // The refused change left the stored server in place, so its old form is still the right
        // answer.
        return found;
    }
    // Answers the new version, so the refresh that follows compares against what is stored now.
    return std::optional<Document>(std::move(*changed));
}

// Runs in a fixed order: read the stored servers once, set up OpenStreetMap, delete the retired
// ones, then complete or create the rest. With no configured address it does none of this and only
// switches servers off.
Result<void> seed_map_servers(const Context& ctx) {
    std::string url = configured_basemap(*ctx.engine);
    if (url.empty()) return switch_builtin_servers_off(ctx);

    // A snapshot from before any write. It stays good enough for the whole hook because each name
    // is handled once.
    auto stored = servers_named_as_seeds(*ctx.engine);
    if (!stored) return stored.error();
    auto osm = seed_openstreetmap(ctx, url, *stored);
    if (!osm) return osm.error();
    for (const char* retired : kRetiredMapServers) {
        auto found = global_named(*stored, retired);
        if (!found) continue;
        // The deletion runs as the system, while the creates and updates in this hook use the
        // context as it was given.
        if (auto r = delete_doc(as_system(ctx), "map_servers", found->id); !r)
            if (auto s = skip_or_fail(kBasemapHook, retired, r.error()); !s) return s;
    }
    // Empty when OpenStreetMap could not be created; the remaining servers are still seeded in
    // that case.
    if (*osm)
        if (auto r = refresh_builtin_map_server(ctx, kOpenStreetMapRow, **osm); !r) return r;
    // The name alone decides between completing and creating. A built-in server that a person
    // renamed is no longer found, so a fresh one is created under the old name at the next open;
    // switching it off instead lasts, as enabled is not refreshed.
    for (const auto& row : kBuiltinMapServers) {
        if (auto found = global_named(*stored, row.name)) {
            if (auto r = refresh_builtin_map_server(ctx, row, *found); !r) return r;
            continue;
        }
        if (auto made = create_doc(ctx, "map_servers", map_server_from_row(row)); !made)
            if (auto r = skip_or_fail(kBasemapHook, row.name, made.error()); !r) return r;
    }
    return {};
}

}  // namespace

// Only registers the hooks; nothing is written until an engine starts them. The first two are
// registered with the kind they fill.
void register_source_seeds(Registry& reg) {
    on_start(reg, kCategoriesHook, seed_categories, {"categories"});
    on_start(reg, kCountriesHook, seed_countries, {"countries"});
    // Registered without a list of kinds: its result depends on the configured address as well as
    // on the stored servers.
    on_start(reg, kBasemapHook, seed_map_servers);
    // Lets the features catch up with the sensitivity of their sources at the start, beside the
    // copying that the update hook of sources does.
    on_start(reg, "sources.feature_sensitivity",
             [](const Context& ctx) { return sync_sensitive_sources(*ctx.engine); });
}

}  // namespace vuo
