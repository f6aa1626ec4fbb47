/*
 * Turns a latitude and longitude into a place name by trying three sources in turn: a geocoding
 * service if one is configured, the smallest country box around the point, and the coordinate
 * itself as text. reverse_place checks the range first and moves on when a step finds nothing. A
 * failed service call is passed over silently, whereas a failed read of the countries ends the
 * look-up with its error. The source member of the answer tells which step supplied the name.
 */
#include <cmath>
#include <limits>

#include "kernel/engine/list.h"
#include "kernel/geom/json_numbers.h"
#include "kernel/numbers.h"
#include "modules/geo/place.h"

namespace vuo {

namespace {

constexpr std::uint64_t kCountriesRead = 500;

// An absent or non-numeric argument becomes NaN, which the range test in reverse_place then
// rejects.
double number_arg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_number()) return std::numeric_limits<double>::quiet_NaN();
    return it->get<double>();
}

// The service's name for the point; none sends the look-up on to the countries, whatever went wrong.
std::optional<Json> service_name(const std::string& base, double lat, double lon) {
    auto url = place_service_url(base, "reverse", {{"lat", plain_decimal_text(lat)}, {"lon", plain_decimal_text(lon)}});
    if (!url) return std::nullopt;
    auto answer = fetch_place_json(*url);
    if (!answer || !answer->is_object()) return std::nullopt;
    auto name = answer->find("display_name");
    if (name == answer->end() || !name->is_string()) return std::nullopt;
    Json country = nullptr;
    if (auto address = answer->find("address"); address != answer->end() && address->is_object())
        if (auto c = address->find("country"); c != address->end()) country = *c;
    return Json{{"country", std::move(country)}, {"name", *name}, {"source", "geocoder"}};
}

// The smallest country box holding the point; on equal areas the one listed first.
Result<std::optional<Document>> smallest_country_at(const Context& ctx, double lat, double lon) {
    // The countries are read with system rights, not the caller's, and at most kCountriesRead of
    // them are considered.
    auto page = list_docs(as_system(ctx), "countries", set_limit(ListQuery{}, kCountriesRead));
    if (!page) return page.error();
    std::optional<Document> kept;
    double kept_area = 0;
    for (Document& doc : page->items) {
        auto b = doc.data.find("bbox");
        if (b == doc.data.end() || !b->is_array()) continue;
        auto box = json_number_list(*b);
        if (box.size() != 4) continue;
        const double west = box[0], south = box[1], east = box[2], north = box[3];
        // Borders count as inside, so a point on a shared border can match several boxes.
        if (!(west <= lon && lon <= east && south <= lat && lat <= north)) continue;
        // The area is in square degrees and serves only to rank the boxes.
        const double area = (north - south) * (east - west);
        if (!kept || area < kept_area) {
            // The area is computed before this move, which empties the document that the box was
            // read from.
            kept = std::move(doc);
            kept_area = area;
        }
    }
    return kept;
}

}  // namespace

Result<Json> reverse_place(const Context& ctx, const Json& args) {
    const double lat = number_arg(args, "lat");
    const double lon = number_arg(args, "lon");
    // The comparisons are negated so that NaN, which fails each of them, is refused as well.
    if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180))
        return invalid("latitude goes from -90 to 90 and longitude from -180 to 180");

    if (auto base = place_service_base(ctx))
        if (auto named = service_name(*base, lat, lon)) return std::move(*named);

    auto country = smallest_country_at(ctx, lat, lon);
    if (!country) return country.error();
    if (*country) {
        auto name = doc_str(**country, "name");
        Json shown = name ? Json(*name) : Json(nullptr);
        return Json{{"country", shown}, {"name", shown}, {"source", "countries"}};
    }
    return Json{{"country", nullptr}, {"name", coordinate_name(lat, lon)}, {"source", "coordinate"}};
}

}  // namespace vuo
