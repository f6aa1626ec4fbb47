/*
 * Turns a typed text into a list of places from three sources: coordinates read from the text
 * itself, the countries collection and an outside place-name service. search_place checks the
 * arguments, gathers the findings in that order and cuts the merged list to the limit, so local
 * findings come before outside ones. Every source builds its entries through place_item, which
 * gives them the same fields. Service answers are converted before they go into the key-value
 * store, so a repeated search needs no network call while the entry lasts. A failing service costs
 * only a warning, while a failing read of the countries ends the whole search.
 */
#include "modules/geo/place.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/geom/json_numbers.h"
#include "kernel/net/http_client.h"
#include "kernel/numbers.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Counted in code points, not bytes, so a non-Latin query may be as long as a Latin one.
constexpr std::size_t kMaxQueryChars = 200;
constexpr std::int64_t kDefaultLimit = 8;
constexpr std::int64_t kMaxLimit = 20;
// One page of this size is asked for, and the ranking covers just the countries in it.
constexpr std::uint64_t kCountriesRead = 500;

// RE2's \d and \s are ASCII only; people type other digits and spaces, so the classes are spelt out:
// Nd for digits and the Unicode White_Space set for spaces.
#define PLACE_SPACE "[\\x{09}-\\x{0D}\\x{85}\\p{Z}]"
// Digits are needed on both sides of the point, so ".5" and "25." do not match. The sign is left
// to the pattern that uses this.
#define PLACE_NUMBER "\\p{Nd}+(?:\\.\\p{Nd}+)?"
// Three capture groups: degrees, then optional minutes and seconds, each set off by at least one
// space. dms_to_degrees relies on this order.
#define PLACE_DMS "(" PLACE_NUMBER ")(?:" PLACE_SPACE "+(" PLACE_NUMBER "))?(?:" PLACE_SPACE "+(" PLACE_NUMBER "))?"

// Groups 1 and 2 are latitude and longitude. A comma or a single space is enough between them, so
// "25.2, 55.3" and "25.2 55.3" both match. The static keeps the compiled pattern for later calls.
const RE2& decimal_pair() {
    static const RE2 re("^([+-]?" PLACE_NUMBER ")" PLACE_SPACE "*[,\\x{09}-\\x{0D}\\x{85}\\p{Z}]" PLACE_SPACE
                        "*([+-]?" PLACE_NUMBER ")$");
    return re;
}

// Eight groups: 1 to 3 are the latitude numbers and 4 its letter, 5 to 7 the longitude numbers and
// 8 its letter. The numbers take no sign, because the hemisphere letter decides it.
const RE2& dms_pair() {
    static const RE2 re("(?i)^" PLACE_DMS PLACE_SPACE "*([NS])" PLACE_SPACE "*,?" PLACE_SPACE "*" PLACE_DMS PLACE_SPACE
                        "*([EW])$");
    return re;
}

#undef PLACE_DMS
#undef PLACE_NUMBER
#undef PLACE_SPACE

std::optional<double> read_group(const re2::StringPiece& group) {
    return parse_number_text(std::string_view(group.data(), group.size()), false);
}

// RE2 gives a group that was not part of the match a null data pointer, which tells absent minutes
// or seconds from ones that were typed.
bool took_part(const re2::StringPiece& group) { return group.data() != nullptr; }

// Groups g, g+1 and g+2 are degrees, minutes and seconds; the last two may be absent.
std::optional<double> dms_to_degrees(const re2::StringPiece* groups, int g, bool negative) {
    double minutes = 0, seconds = 0;
    if (took_part(groups[g + 1])) {
        auto m = read_group(groups[g + 1]);
        if (!m) return std::nullopt;
        minutes = *m;
    }
    if (took_part(groups[g + 2])) {
        auto s = read_group(groups[g + 2]);
        if (!s) return std::nullopt;
        seconds = *s;
    }
    // The pattern admits no minus sign, so only the upper bound needs a check. Degrees are not
    // limited here; typed_coordinates checks the finished value.
    if (minutes >= 60 || seconds >= 60) return std::nullopt;
    auto degrees = read_group(groups[g]);
    if (!degrees) return std::nullopt;
    // 25 degrees 12 minutes 30 seconds gives 25 + 0.2 + 0.00833 = 25.20833, negated for S or W.
    double value = (*degrees + minutes / 60) + seconds / 3600;
    return negative ? -value : value;
}

bool is_letter(const re2::StringPiece& group, char upper) {
    return group.size() == 1 && (group[0] == upper || group[0] == upper + ('a' - 'A'));
}

std::optional<std::pair<double, double>> read_coordinates(std::string_view work) {
    re2::StringPiece text(work.data(), work.size());
    // Slot 0 holds the whole match, so the eight groups of dms_pair need nine slots.
    re2::StringPiece groups[9];
    if (decimal_pair().Match(text, 0, text.size(), RE2::UNANCHORED, groups, 3)) {
        auto lat = read_group(groups[1]);
        auto lon = read_group(groups[2]);
        // Once the decimal form has matched, a number that cannot be read ends the attempt; the
        // other form is not tried.
        if (!lat || !lon) return std::nullopt;
        return std::make_pair(*lat, *lon);
    }
    if (!dms_pair().Match(text, 0, text.size(), RE2::UNANCHORED, groups, 9)) return std::nullopt;
    auto lat = dms_to_degrees(groups, 1, is_letter(groups[4], 'S'));
    auto lon = dms_to_degrees(groups, 5, is_letter(groups[8], 'W'));
    if (!lat || !lon) return std::nullopt;
    return std::make_pair(*lat, *lon);
}

// std::to_chars ignores the locale, so the decimal mark stays a point. The longest coordinate in
// range, "-180.0000", takes nine characters of the buffer.
std::string fixed4(double value) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
    if (r.ec != std::errc()) return "0.0000";
    return std::string(buf, r.ptr);
}

// bbox is west, south, east, north, or null for a country stored without a usable box.
Json place_item(Json bbox, std::string kind, double lat, double lon, std::string name, const char* source) {
    return Json{{"bbox", std::move(bbox)}, {"kind", std::move(kind)}, {"lat", lat},
                {"lon", lon},             {"name", std::move(name)}, {"source", source}};
}

// A box of no size: both corners are the point, longitude first.
Json point_box(double lat, double lon) { return Json::array({lon, lat, lon, lat}); }

std::optional<double> number_or_text(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_number_text(value.get_ref<const std::string&>(), false);
    return std::nullopt;
}

// A missing or non-integer limit gives the default of 8; otherwise 50 becomes 20, and 0 or -3
// becomes 1. Unsigned values are handled apart, since one above the signed 64-bit maximum would
// not survive the conversion.
std::int64_t effective_limit(const Json& args) {
    auto it = args.find("limit");
    if (it == args.end() || !it->is_number_integer()) return kDefaultLimit;
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return kDefaultLimit;
        return std::min<std::uint64_t>(n == 0 ? 1 : n, kMaxLimit);
    }
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, kMaxLimit);
}

// A missing, non-text or blank argument comes back as empty text, so callers need a single check
// for all three.
std::string text_arg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return {};
    return std::string(trim_white(it->get_ref<const std::string&>()));
}

std::string lower_text_field(const Document& doc, const char* name) {
    auto it = doc.data.find(name);
    if (it == doc.data.end() || !it->is_string()) return {};
    return unicode_lower(it->get_ref<const std::string&>());
}

// Keeps the rank beside the item just until the sort; it does not appear in the answer.
struct CountryMatch {
    int rank = 0;
    Json item;
};

// Rank 0: the code is the query; 1: the name begins with it; 2: the name holds it.
Result<std::vector<Json>> country_items(const Context& ctx, const std::string& lowered) {
    // lowered must not be empty, because empty text is a prefix of every name. search_place
    // refuses an empty query before it calls this.
    ListQuery query = set_limit(ListQuery{}, kCountriesRead);
    auto page = list_docs(as_system(ctx), "countries", query);
    if (!page) return page.error();
    std::vector<CountryMatch> matches;
    for (const Document& doc : page->items) {
        const std::string name = lower_text_field(doc, "name");
        const std::string code = lower_text_field(doc, "code");
        int rank;
        // For "in", a country with code "IN" gets rank 0, "Indonesia" 1 and "China" 2.
        if (code == lowered) rank = 0;
        else if (name.compare(0, lowered.size(), lowered) == 0) rank = 1;
        else if (name.find(lowered) != std::string::npos) rank = 2;
        else continue;

        std::optional<std::vector<double>> box;
        // Anything but four numbers counts as no box.
        if (auto b = doc.data.find("bbox"); b != doc.data.end() && b->is_array()) {
            auto numbers = json_number_list(*b);
            if (numbers.size() == 4) box = std::move(numbers);
        }
        std::optional<double> lat, lon;
        // The stored point wins over the middle of the box. Without one, the box [50, 22, 56, 26]
        // gives latitude (22 + 26) / 2 = 24 and longitude (50 + 56) / 2 = 53.
        if (auto v = doc.data.find("lat"); v != doc.data.end() && v->is_number()) lat = v->get<double>();
        else if (box) lat = ((*box)[1] + (*box)[3]) / 2;
        if (auto v = doc.data.find("lon"); v != doc.data.end() && v->is_number()) lon = v->get<double>();
        else if (box) lon = ((*box)[0] + (*box)[2]) / 2;
        // A match that has neither a point nor a box to derive it from is left out, as every item
        // carries a latitude and longitude.
        if (!lat || !lon) continue;

        auto stored_name = doc.data.find("name");
        std::string shown = stored_name != doc.data.end() && stored_name->is_string() ? stored_name->get<std::string>() : "";
        Json bbox = box ? Json(*box) : Json(nullptr);
        matches.push_back({rank, place_item(std::move(bbox), "country", *lat, *lon, std::move(shown), "countries")});
    }
    // The stable sort keeps the collection's order among countries of equal rank.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.rank < b.rank; });
    std::vector<Json> items;
    items.reserve(matches.size());
    for (auto& m : matches) items.push_back(std::move(m.item));
    return items;
}

// The service's items for the query, from the cache or asked anew; an Error means the warning.
Result<Json> service_items(const Context& ctx, const std::string& base, const std::string& query,
                           const std::string& country, std::int64_t limit) {
    // The limit is part of the key because it is sent to the service: a list fetched for 3 results
    // must not answer a search for 20. Lowering the case lets "Paris" and "paris" share an entry.
    const std::string key =
        "geo.place:" + unicode_lower(query) + "|" + unicode_lower(country) + "|" + std::to_string(limit);
    auto cached = kv_get(*ctx.engine->db, key);
    if (!cached) return cached.error();
    if (*cached) {
        JsonFault fault;
        // A kept text that does not read as an array counts as a miss, so the service is asked
        // again and the entry is rewritten.
        if (auto kept = read_json_text(**cached, fault); kept && kept->is_array()) return std::move(*kept);
    }

    std::vector<std::pair<std::string, std::string>> pairs = {{"q", query}, {"limit", std::to_string(limit)}};
    if (!country.empty()) pairs.emplace_back("countrycodes", unicode_lower(country));
    auto url = place_service_url(base, "search", pairs);
    if (!url) return url.error();
    auto answer = fetch_place_json(*url);
    if (!answer) return answer.error();
    // This returns before kv_set, as the failures above do, so a bad answer is not kept and the
    // next search asks anew.
    if (!answer->is_array()) return unavailable(kPlaceServiceDown);

    Json items = Json::array();
    for (const Json& result : *answer)
        if (auto item = service_place_item(result)) items.push_back(std::move(*item));
    // Failing to keep the list is only logged, since the items in hand are still good. An empty
    // list is kept too, which spares repeated calls for an unknown name.
    if (auto kept = kv_set(*ctx.engine->db, key, items.dump(), kPlaceCacheSeconds); !kept) {
        std::fprintf(stderr, "could not keep a place search answer: %s\n", kept.error().message.c_str());
        std::fflush(stderr);
    }
    return items;
}

}  // namespace

std::optional<std::string> place_service_base(const Context& ctx) {
    const auto& url = ctx.engine->config.nominatim_url;
    if (!url || is_blank(*url)) return std::nullopt;
    return *url;
}

Result<Url> place_service_url(std::string_view base, std::string_view path,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    auto url = parse_url(std::string(base) + "/" + std::string(path));
    if (!url) return unavailable("the place search address is not valid");
    std::string query = "format=jsonv2";
    // Encoding keeps a "&" or "=" inside the typed text from being read as another parameter.
    for (const auto& [name, value] : pairs) query += "&" + form_urlencode(name) + "=" + form_urlencode(value);
    url->query = url->query && !url->query->empty() ? *url->query + "&" + query : query;
    return std::move(*url);
}

Result<Json> fetch_place_json(const Url& url) {
    auto client = http_client(kPlaceTimeoutSeconds);
    if (!client) return client.error();
    OutboundRequest request;
    request.url = url;
    request.headers = {{"User-Agent", kPlaceUserAgent}};
    auto response = client->send(request);
    // Transport failures and statuses outside 200 to 299 get the same message.
    if (!response || response->status < 200 || response->status > 299) return unavailable(kPlaceServiceDown);
    auto body = read_json_body(std::move(*response));
    if (!body) return unavailable(kPlaceServiceDown);
    return std::move(*body);
}

std::optional<Json> service_place_item(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    auto field = [&](const char* name) -> const Json* {
        auto it = result.find(name);
        return it == result.end() ? nullptr : &*it;
    };
    const Json* lat_value = field("lat");
    const Json* lon_value = field("lon");
    auto lat = lat_value ? number_or_text(*lat_value) : std::nullopt;
    auto lon = lon_value ? number_or_text(*lon_value) : std::nullopt;
    if (!lat || !lon) return std::nullopt;

    Json bbox = point_box(*lat, *lon);
    if (const Json* box = field("boundingbox"); box && box->is_array()) {
        auto n = json_number_text_list(*box);  // south, north, west, east
        // Reordered to the layout of place_item: [24.8, 25.4, 54.9, 55.6] becomes [54.9, 24.8,
        // 55.6, 25.4]. With any other count the point box stays.
        if (n.size() == 4) bbox = Json::array({n[2], n[0], n[3], n[1]});
    }
    std::optional<std::string> name;
    if (const Json* d = field("display_name"); d && d->is_string()) name = d->get<std::string>();
    else if (const Json* n = field("name"); n && n->is_string()) name = n->get<std::string>();
    if (!name) return std::nullopt;
    const Json* type = field("type");
    std::string kind = type && type->is_string() ? type->get<std::string>() : "place";
    return place_item(std::move(bbox), std::move(kind), *lat, *lon, std::move(*name), "geocoder");
}

// Each mark becomes a space instead of vanishing, so that 25°12'30"N turns into "25 12 30 N" and
// not "251230N".
std::string blank_angle_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and then a comparison with 0xC2 or 0xE2 would never hold.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\'' || c == '"') {
            out.push_back(' ');
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0) {
            out.push_back(' ');
            // Steps over the rest of the multi-byte mark. The length tests above keep a sequence
            // cut off at the end of the text from being read past it.
            i += 1;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xB2 || static_cast<unsigned char>(text[i + 2]) == 0xB3)) {
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<std::pair<double, double>> typed_coordinates(std::string_view query) {
    const std::string marks_blank = blank_angle_marks(query);
    // Trimming comes after the marks are blanked: a closing degree sign has become a trailing
    // space, which the anchored patterns would refuse.
    auto read = read_coordinates(trim_white(marks_blank));
    if (!read) return std::nullopt;
    auto [lat, lon] = *read;
    // Written as negated comparisons so that NaN is refused too; exactly 90 and 180 pass. A text
    // such as "95, 10" then goes on as a name search only.
    if (!(std::fabs(lat) <= 90) || !(std::fabs(lon) <= 180)) return std::nullopt;
    return read;
}

std::string coordinate_name(double lat, double lon) { return fixed4(lat) + ", " + fixed4(lon); }

Result<Json> search_place(const Context& ctx, const Json& args) {
    const std::string query = text_arg(args, "q");
    if (query.empty()) return invalid("type a place name or coordinates to search for");
    if (code_point_length(query) > kMaxQueryChars) return invalid("the search text is too long (max 200 characters)");
    const std::int64_t limit = effective_limit(args);
    // Narrows the outside service only; the countries collection is searched whole.
    const std::string country = text_arg(args, "country");

    Json results = Json::array();
    // A coordinate hit does not end the search; the same text is still looked up as a name below.
    if (auto point = typed_coordinates(query)) {
        auto [lat, lon] = *point;
        results.push_back(place_item(point_box(lat, lon), "coordinate", lat, lon, coordinate_name(lat, lon), "coordinate"));
    }
    auto countries = country_items(ctx, unicode_lower(query));
    if (!countries) return countries.error();
    for (auto& item : *countries) results.push_back(std::move(item));

    bool warning = false;
    const auto base = place_service_base(ctx);
    if (base) {
        auto items = service_items(ctx, *base, query, country, limit);
        if (items) {
            for (auto& item : *items) results.push_back(std::move(item));
        } else {
            warning = true;
        }
    }
    // The cut falls on the merged list, so the service's items go first: with limit 8, one
    // coordinate, two countries and eight service items leave five of the latter.
    if (results.size() > static_cast<std::size_t>(limit)) results.erase(results.begin() + limit, results.end());
    // Without the service an empty answer would read as "no such place" for a name the service knows.
    const bool nothing = results.empty();
    // The move empties results of any dependable content, so whether it was empty had to be read
    // before this line.
    Json answer{{"results", std::move(results)}};
    if (warning) answer["warning"] = kPlaceServiceDown;
    if (nothing && !base) answer["note"] = kPlaceNamesOff;
    return answer;
}

void register_place(Registry& reg) {
    // The default of 8 and the "up to 20" in the help repeat kDefaultLimit and kMaxLimit by hand;
    // change them together.
    add_command(reg, command_permission(
                         command_args(command_help(new_command("geo.search_place", "Find a place", search_place),
                                                   "Finds a place by name, or a spot from coordinates such as 25.2, "
                                                   "55.3 (latitude first)."),
                                      {field_help(required(text_field("q")), "A place name or coordinates"),
                                       field_help(with_default(int_field("limit"), 8), "How many results, up to 20"),
                                       field_help(text_field("country"), "Two-letter country code to look inside")}),
                         "geo:read"));
    add_command(reg, command_permission(
                         command_args(command_help(new_command("geo.reverse", "Name a place", reverse_place),
                                                   "Gives the name of the place at a latitude and longitude."),
                                      {field_help(required(float_field("lat")), "Latitude, -90 to 90"),
                                       field_help(required(float_field("lon")), "Longitude, -180 to 180")}),
                         "geo:read"));
}

}  // namespace vuo
