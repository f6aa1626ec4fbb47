// The commands over sources: their features as GeoJSON by page and box, adding and searching features,
// sources grouped by category for pickers, and the country at a point.
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geojson.h"
#include "kernel/numbers.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/sources/sources.h"

namespace vuo {

namespace {

constexpr std::uint64_t kDefaultPage = 1000;
constexpr std::uint64_t kMaxPage = 20000;
// The help text of sources.add_features and sources.features repeats the limits as plain words, so
// they have to be changed together with these constants.
constexpr std::size_t kMaxAddedFeatures = 10000;
constexpr std::uint64_t kSearchPage = 1000;
// Bounds the work of one search: with pages of 1,000, at most 100 full pages are read, even if few
// features match.
constexpr std::uint64_t kSearchScanned = 100000;
constexpr std::uint64_t kMaxSearchResults = 100;
constexpr std::uint64_t kListPage = 500;

const char* const kBadBox =
    "The box must be four numbers: west, south, east, north (west smaller than east, south smaller than north).";

// A whole number of at least 0, else none.
std::optional<std::uint64_t> count_arg(const Json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    // The JSON library may hold a whole number as signed or unsigned, so both forms are read. A
    // fraction type such as 10.0 matches neither and counts as none, as does a negative number.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto n = it->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// A missing or non-text source becomes an empty id, and get_doc gives the answer for it. The
// document is fetched with the caller's own context, not the system's.
Result<Document> load_source_arg(const Context& ctx, const Json& args) {
    std::string id;
    if (args.is_object())
        if (auto it = args.find("source"); it != args.end() && it->is_string()) id = it->get<std::string>();
    auto source = get_doc(ctx, "sources", id);
    if (!source) return source.error();
    // The handlers read *source.org without testing it, so a source without an organization must
    // be stopped here.
    if (!source->org) return invalid("This source does not belong to an organization.");
    return source;
}

// Takes a list of four numbers or text such as "5,50,6,51". Null and blank text mean no box, which
// is a success with an empty optional and not an error.
Result<std::optional<FeatureBox>> read_box(const Json& value) {
    if (value.is_null()) return std::optional<FeatureBox>();
    std::vector<double> numbers;
    if (value.is_string()) {
        std::string_view text = trim_white(value.get_ref<const std::string&>());
        if (text.empty()) return std::optional<FeatureBox>();
        std::size_t pieces = 0, start = 0;
        while (true) {
            std::size_t comma = text.find(',', start);
            std::string_view piece = trim_white(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
            // Pieces are counted apart from the numbers because a piece that does not parse is
            // skipped: "1,2,,3,4" gives four numbers but five pieces, and must not pass as a box.
            ++pieces;
            if (auto d = parse_number_text(piece, false)) numbers.push_back(*d);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (pieces != 4) return invalid(kBadBox);
    } else if (value.is_array()) {
        if (value.size() != 4) return invalid(kBadBox);
        for (const auto& v : value)
            if (v.is_number()) numbers.push_back(v.get<double>());
    } else {
        return invalid(kBadBox);
    }
    // Catches entries that were skipped as not numeric: "1,2,x,4" has four pieces and [1,2,"3",4]
    // four elements, but both give three numbers.
    if (numbers.size() != 4) return invalid(kBadBox);
    // Has to come before the order test, since comparisons with NaN are false and would let it
    // through.
    for (double d : numbers)
        if (!std::isfinite(d)) return invalid(kBadBox);
    // A box across the 180 degree meridian, such as west 170 and east -170, is refused too; the
    // caller has to ask for its two halves.
    if (numbers[0] > numbers[2] || numbers[1] > numbers[3]) return invalid(kBadBox);
    return std::optional<FeatureBox>(FeatureBox{numbers[0], numbers[1], numbers[2], numbers[3]});
}

// Counts and lists with the same box, so total is the number of features the paging runs through,
// and returned the size of this page.
Result<Json> read_features(const Context& ctx, const Document& source, const Json& args) {
    auto bbox_arg = args.find("bbox");
    auto box = read_box(bbox_arg == args.end() ? Json(nullptr) : *bbox_arg);
    if (!box) return box.error();
    std::uint64_t page = kDefaultPage;
    // A limit of 0 becomes 1 and 50,000 becomes 20,000. A limit that count_arg does not accept
    // leaves the default page in place and is not reported as an error.
    if (auto limit = count_arg(args, "limit")) page = *limit == 0 ? 1 : std::min(*limit, kMaxPage);
    std::uint64_t offset = count_arg(args, "offset").value_or(0);
    // list_features takes a signed offset, so a larger value is cut to the signed maximum before
    // the cast, which could otherwise make it negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        offset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto total = count_features(*ctx.engine, *source.org, source.id, *box);
    if (!total) return total.error();
    auto features = list_features(*ctx.engine, *source.org, source.id, *box, page, static_cast<std::int64_t>(offset));
    if (!features) return features.error();
    Json out = feature_collection(*features);
    std::int64_t returned = static_cast<std::int64_t>(features->size());
    out["total"] = *total;
    out["returned"] = returned;
    // True when more features follow this page: offset 2,000 with 1,000 returned of 3,500 gives
    // 3,000 < 3,500. The sum is made in double because an offset at the signed maximum plus the
    // page size would overflow an integer.
    out["truncated"] = static_cast<double>(offset) + static_cast<double>(returned) < static_cast<double>(*total);
    return out;
}

// Checks the size of the batch before writing, then counts the whole source again. In the answer,
// added covers this call and feature_count the source as it now stands.
Result<Json> add_features(const Context& ctx, const Document& source, const Json& args) {
    auto given = args.find("features");
    auto items = geojson_items(given == args.end() ? Json(nullptr) : *given);
    if (!items) return items.error();
    if (items->size() > kMaxAddedFeatures)
        return invalid("You can add at most " + std::to_string(kMaxAddedFeatures) +
                       " features at a time. Split the data into smaller parts.");
    auto replace = args.find("replace");
    // Just a boolean true replaces; the text "true" or a 1 adds to the existing features, so
    // nothing is removed by a loosely typed argument.
    bool replacing = replace != args.end() && replace->is_boolean() && replace->get<bool>();
    // Replacing is one transaction, so a batch refused halfway leaves the old features in place.
    auto added = replacing ? replace_features(*ctx.engine, *source.org, source.id, ctx.actor.user_id, *items)
                           : insert_features(*ctx.engine, *source.org, source.id, ctx.actor.user_id, *items);
    if (!added) return added.error();
    auto count = count_features(*ctx.engine, *source.org, source.id, std::nullopt);
    if (!count) return count.error();
    auto status = doc_str(source, "status");
    // A source that now holds features is marked ready. The status is written in the system
    // context, and skipped when it is already right; an empty source keeps the status it had.
    if (*count > 0 && status != std::optional<std::string>("ready"))
        if (auto r = update_doc(as_system(ctx), "sources", source.id, Json{{"status", "ready"}}); !r) return r.error();
    return Json{{"added", *added}, {"feature_count", *count}};
}

// Reads candidates page by page and lets filter_features pick the matches. The loop ends when
// enough are found, when a page comes back empty, or when the scan limit is reached, so fewer
// results than asked for can also mean the limit was hit.
Result<Json> search_features(const Context& ctx, const Document& source, const std::string& q,
                             std::optional<std::uint64_t> limit) {
    // Trimmed and lowercased once here; the same text goes to the page query and to the filter, so
    // both look for the same thing.
    std::string text = unicode_lower(trim_white(q));
    if (text.empty()) return invalid("Type some text to search for.");
    // No limit means 100, a limit of 0 becomes 1 and 500 becomes 100. At least one result is
    // wanted, so the loop is entered.
    std::uint64_t wanted = limit ? std::min(std::max<std::uint64_t>(*limit, 1), kMaxSearchResults) : kMaxSearchResults;
    std::vector<Document> found;
    std::uint64_t read = 0;
    // Each page continues after the last feature read: the pages an offset would step over again cost nothing.
    std::optional<FeatureCursor> last;
    while (found.size() < wanted) {
        auto page = list_features_for_text(*ctx.engine, *source.org, source.id, text, last, kSearchPage);
        if (!page) return page.error();
        if (page->empty()) break;
        // The filter is given the number still missing: with 100 wanted and 70 found, it is asked
        // for 30.
        for (auto& doc : filter_features(*page, text, wanted - found.size())) found.push_back(std::move(doc));
        read += page->size();
        if (read >= kSearchScanned) break;
        // The cursor is taken from the last feature of the page, matching or not. Using the last
        // match instead would read the features after it again.
        FeatureRecord end = read_feature_record(page->back());
        last = FeatureCursor{end.seq, end.id};
    }
    Json out = feature_collection(found);
    out["returned"] = found.size();
    return out;
}

// Shares its name with the function it calls; the third argument selects the other one, so this is
// no recursion. It adds the sort by name that the catalog and the country search rely on for their
// order.
Result<std::vector<Document>> list_all_docs(const Context& ctx, const std::string& resource) {
    return list_all_docs(ctx, resource, set_limit(set_sort(ListQuery{}, "name", false), kListPage));
}

// Gives null for a missing text, so the answers built from it keep the same keys for each
// document.
Json text_or_null(const Document& doc, const char* name) {
    auto t = doc_str(doc, name);
    return t ? Json(*t) : Json(nullptr);
}

Json member_or_null(const Document& doc, const char* name) {
    if (!doc.data.is_object()) return nullptr;
    auto it = doc.data.find(name);
    return it == doc.data.end() ? Json(nullptr) : *it;
}

Json source_item(const Document& source) {
    std::int64_t count = 0;
    Json fc = member_or_null(source, "feature_count");
    // Tested first because the JSON library also reports an unsigned number as an integer. A
    // missing, fractional or too large count is shown as 0.
    if (fc.is_number_unsigned()) {
        auto u = fc.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) count = static_cast<std::int64_t>(u);
    } else if (fc.is_number_integer()) {
        count = fc.get<std::int64_t>();
    }
    return Json{{"id", source.id},
                {"name", text_or_null(source, "name")},
                {"kind", text_or_null(source, "kind")},
                {"feature_count", count},
                {"bbox", member_or_null(source, "bbox")}};
}

// Groups the sources the caller can list under the categories the caller can list. A source whose
// category is not in that list goes to uncategorized, so it does not vanish from the picker.
Result<Json> sources_catalog(const Context& ctx) {
    auto categories = list_all_docs(ctx, "categories");
    if (!categories) return categories.error();
    auto sources = list_all_docs(ctx, "sources");
    if (!sources) return sources.error();
    std::map<std::string, Json> groups;
    Json uncategorized = Json::array();
    for (const auto& source : *sources) {
        auto category = doc_str(source, "category");
        bool listed = false;
        if (category)
            for (const auto& c : *categories)
                if (c.id == *category) {
                    listed = true;
                    break;
                }
        // A new group starts as JSON null, which push_back turns into a list.
        if (listed)
            groups[*category].push_back(source_item(source));
        else
            uncategorized.push_back(source_item(source));
    }
    Json entries = Json::array();
    // Goes through the category list again because the map is ordered by id, while the answer
    // should keep the order of the list. Categories without sources are left out.
    for (const auto& c : *categories) {
        auto group = groups.find(c.id);
        if (group == groups.end()) continue;
        entries.push_back(Json{{"id", c.id},
                               {"name", text_or_null(c, "name")},
                               {"color", text_or_null(c, "color")},
                               {"sources", std::move(group->second)}});
        groups.erase(group);
    }
    return Json{{"categories", entries}, {"uncategorized", uncategorized}};
}

// A country without four numbers in its box gets none, and country_at then passes over it.
std::optional<FeatureBox> country_bbox(const Document& country) {
    Json bbox = member_or_null(country, "bbox");
    if (!bbox.is_array()) return std::nullopt;
    std::vector<double> numbers;
    for (const auto& v : bbox)
        if (v.is_number()) numbers.push_back(v.get<double>());
    if (numbers.size() != 4) return std::nullopt;
    return FeatureBox{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<double> number_arg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Works on bounding boxes, not on borders, which is why the answer is rough. A point in none of
// the boxes gives a JSON null as a success, not an error.
Result<Json> country_at(const Context& ctx, const Json& args) {
    auto lon = number_arg(args, "lon");
    auto lat = number_arg(args, "lat");
    // Written as a negated "within range" so that NaN, for which the comparison is false, is
    // refused as well.
    if (!lon || !lat || !(std::fabs(*lon) <= 180) || !(std::fabs(*lat) <= 90))
        return invalid("The point must have a longitude from -180 to 180 and a latitude from -90 to 90.");
    auto countries = list_all_docs(as_system(ctx), "countries");
    if (!countries) return countries.error();
    const Document* best = nullptr;
    double best_area = 0;
    for (const auto& c : *countries) {
        auto box = country_bbox(c);
        if (!box) continue;
        auto [west, south, east, north] = *box;
        if (!(west <= *lon && *lon <= east && south <= *lat && *lat <= north)) continue;
        double area = (east - west) * (north - south);
        // Where boxes overlap, the smallest wins: a point in boxes of 10 by 10 and 2 by 3 degrees
        // goes to the second, 6 against 100. On equal areas the earlier country in the list stays.
        // The area in square degrees serves for this comparison alone.
        if (!best || area < best_area) {
            // Points into the countries list, which therefore has to stay alive and unchanged
            // until the answer is built.
            best = &c;
            best_area = area;
        }
    }
    if (!best) return Json(nullptr);
    return Json{{"code", text_or_null(*best, "code")},
                {"code3", text_or_null(*best, "code3")},
                {"name", text_or_null(*best, "name")},
                {"region", text_or_null(*best, "region")}};
}

// The handlers that name a source load it for the caller first.
CommandHandler on_source(Result<Json> (*handler)(const Context&, const Document&, const Json&)) {
    // The handler is a plain function pointer, so a lambda passed to on_source must not capture
    // anything. It runs after load_source_arg has succeeded and can count on an organization being
    // set.
    return [handler](const Context& ctx, const Json& args) -> Result<Json> {
        auto source = load_source_arg(ctx, args);
        if (!source) return source.error();
        return handler(ctx, *source, args);
    };
}

Field arg(Field field, std::string help) { return field_help(std::move(field), std::move(help)); }

Command source_command(std::string name, std::string title, std::string permission, std::string help,
                       std::vector<Field> args, CommandHandler handler) {
    Command c = new_command(std::move(name), std::move(title), std::move(handler));
    c = command_help(std::move(c), std::move(help));
    c = command_args(std::move(c), std::move(args));
    return command_permission(std::move(c), std::move(permission));
}

}  // namespace

// The limit and offset fields declare no range; the handlers cut them to size themselves. Commands
// that take a source go through on_source, while the catalog and country_at, which name none, are
// registered directly.
void register_source_commands(Registry& reg) {
    add_command(reg, source_command("sources.features", "Read features", "sources:read",
                                    "The features of a source as map data, optionally only those inside a box.",
                                    {
                                        arg(required(ref_field("source", "sources")), "The source to read"),
                                        arg(json_field("bbox"),
                                            "Only features in this box: [west, south, east, north] or "
                                            "\"west,south,east,north\""),
                                        arg(int_field("limit"), "How many to return (default 1,000, at most 20,000)"),
                                        arg(int_field("offset"), "How many to skip"),
                                    },
                                    on_source(read_features)));
    add_command(reg, source_command("sources.add_features", "Add features", "sources:write",
                                    "Add map features given as GeoJSON to a source. One bad feature rejects the whole "
                                    "call.",
                                    {
                                        arg(required(ref_field("source", "sources")), "The source to add to"),
                                        arg(required(json_field("features")),
                                            "GeoJSON: a collection, one feature, a shape, or a list of features (up to "
                                            "10,000)"),
                                        arg(with_default(bool_field("replace"), false),
                                            "Remove the existing features first"),
                                    },
                                    on_source(add_features)));
    add_command(reg, source_command("sources.stats", "Describe a source's columns", "sources:read",
                                    "Size, shapes and columns of a source, worked out from its first 5,000 features.",
                                    {arg(required(ref_field("source", "sources")), "The source to describe")},
                                    on_source([](const Context& ctx, const Document& source, const Json&) {
                                        return source_stats(ctx, source);
                                    })));
    add_command(reg, source_command("sources.search_features", "Search features", "sources:read",
                                    "Find features whose label or any column contains some text.",
                                    {
                                        arg(required(ref_field("source", "sources")), "The source to search"),
                                        arg(required(text_field("q")), "The text to look for"),
                                        arg(int_field("limit"), "How many to return (at most 100)"),
                                    },
                                    on_source([](const Context& ctx, const Document& source, const Json& args) {
                                        auto q = args.find("q");
                                        // A missing or non-text q becomes an empty text, which
                                        // search_features refuses with its own message.
                                        std::string text = q != args.end() && q->is_string() ? q->get<std::string>() : "";
                                        return search_features(ctx, source, text, count_arg(args, "limit"));
                                    })));
    add_command(reg, source_command("sources.catalog", "Sources by category", "sources:read",
                                    "All sources grouped by category, for pickers.", {},
                                    [](const Context& ctx, const Json&) { return sources_catalog(ctx); }));
    add_command(reg, source_command("sources.country_at", "Country at a point", "sources:read",
                                    "Which country a point is in (a rough answer, good to about a degree).",
                                    {
                                        arg(required(float_field("lon")), "Longitude, -180 to 180"),
                                        arg(required(float_field("lat")), "Latitude, -90 to 90"),
                                    },
                                    country_at));
}

}  // namespace vuo
