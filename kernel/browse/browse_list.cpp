// One page of cards: the browse command's filters, the shared merge, the name order and the cards.
#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

#include "kernel/browse/browse.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// A calendar day without time or zone. Values come from parse_day or next_day, so the month is
// within 1 to 12 as days_in needs.
struct Day {
    int year, month, day;
};

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table directly, so callers must pass 1 to 12.
int days_in(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Exactly YYYY-MM-DD naming a day that exists.
std::optional<Day> parse_day(std::string_view t) {
    // The length is checked first, which keeps every fixed position read below inside the text.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    // The month range is tested before days_in is called, because that call indexes a table by
    // month. "2024-02-29" passes and "2023-02-29" does not.
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > days_in(*y, *m)) return std::nullopt;
    return Day{*y, *m, *d};
}

// Carries over into month and year: 2024-02-28 becomes 2024-02-29, and 2024-12-31 becomes
// 2025-01-01.
Day next_day(Day d) {
    if (++d.day > days_in(d.year, d.month)) {
        d.day = 1;
        if (++d.month > 12) {
            d.month = 1;
            ++d.year;
        }
    }
    return d;
}

// Zero padding gives the YYYY-MM-DD shape, in which text order is also date order; the created_at
// filters depend on that.
std::string day_text(Day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

// Only a JSON true switches a flag on; the text "true" or the number 1 counts as off.
bool flag(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && *it == Json(true);
}

// A value of another type is treated as if the argument were absent, not as an error.
std::optional<std::string> text_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> int_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // Too large a number stops at the maximum instead of wrapping to a negative one.
        return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

// A trimmed, non-empty text argument.
std::optional<std::string> trimmed_arg(const Json& args, const char* key) {
    auto t = text_arg(args, key);
    if (!t) return std::nullopt;
    std::string trimmed(trim_white(*t));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Three outcomes: an absent or blank argument succeeds with an empty optional, a malformed day is
// an Error, and a good one is a Day. Callers therefore test the Result first and the optional
// inside it second.
Result<std::optional<Day>> day_arg(const Json& args, const char* key) {
    auto t = trimmed_arg(args, key);
    if (!t) return std::optional<Day>{};
    auto d = parse_day(*t);
    if (!d) return invalid(std::string("\"") + key + "\" must be a day written as YYYY-MM-DD");
    return std::optional<Day>{*d};
}

// Falls back from the name to the email, and to "" when the user cannot be loaded or belongs to
// another organisation. The empty answer is cached too, so a creator is looked up once per cache.
std::string owner_name(const Context& ctx, const std::string& creator, OwnerNameCache& cache) {
    if (auto it = cache.find(creator); it != cache.end()) return it->second;
    std::string name;
    auto user = load_doc(*ctx.engine, "users", creator);
    if (user && *user && (*user)->org == ctx.actor.org_id)
        name = doc_str(**user, "name").value_or(doc_str(**user, "email").value_or(""));
    cache.emplace(creator, name);
    return name;
}

std::string lowered_name(const Document& d) { return unicode_lower(doc_str(d, "name").value_or("")); }

}  // namespace

int compare_by_name(const Document& a, const Document& b, bool desc) {
    int c = lowered_name(a).compare(lowered_name(b));
    // Reduced to -1, 0 or 1 before the sign is turned, since compare promises only a sign and
    // negating the smallest int would overflow.
    c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return desc ? -c : c;
}

Json browse_card(const Context& ctx, const BrowseSpec& spec, const Document& doc, const std::string& user_id,
                 OwnerNameCache& cache) {
    Json card = doc_json(ctx, spec.kind, doc);
    std::vector<std::string> starred_by;
    if (auto v = doc_value(doc, "starred_by"); v && v->is_array()) {
        for (const auto& e : *v) {
            if (e.is_string()) starred_by.push_back(e.get<std::string>());
        }
    }
    std::int64_t shared_count = 0;
    if (auto v = doc_value(doc, spec.shared_with_field); v && v->is_array()) shared_count = static_cast<std::int64_t>(v->size());
    std::string visibility;
    // Without a sharing field the card always says "org". With one, any value other than "org"
    // leaves the choice to the share list: two entries give "people", none gives "private".
    if (!spec.sharing_field || doc_str(doc, *spec.sharing_field) == std::optional<std::string>("org")) visibility = "org";
    else visibility = shared_count > 0 ? "people" : "private";
    // No creator gives null, while a creator whose name cannot be shown gives "".
    Json owner = doc.created_by ? Json(owner_name(ctx, *doc.created_by, cache)) : Json(nullptr);

    if (!card.is_object()) return card;
    // The ids of the people who starred the document stay out of the card; only their number and
    // the caller's own star are shown.
    card.erase("starred_by");
    card["mine"] = doc.created_by.has_value() && *doc.created_by == user_id;
    card["owner_name"] = std::move(owner);
    card["shared_count"] = shared_count;
    card["star_count"] = static_cast<std::int64_t>(starred_by.size());
    card["starred"] = std::find(starred_by.begin(), starred_by.end(), user_id) != starred_by.end();
    card["visibility"] = visibility;
    // Merged last, so a module's member replaces one of the same name set above.
    if (spec.card) {
        Json extra = spec.card(ctx, doc);
        if (extra.is_object()) {
            for (auto& [k, v] : extra.items()) card[k] = v;
        }
    }
    return card;
}

// Builds one query from the arguments, fetches the documents, orders them and cuts the requested
// page in memory. An argument of the wrong type mostly falls back to its default, whereas a
// malformed day or a "completed" state the resource lacks is an Error.
Result<Json> browse_list(const Context& ctx, const BrowseSpec& spec, const Json& given) {
    if (!ctx.actor.user_id) return unauthorized("sign in first");
    const std::string& user = *ctx.actor.user_id;
    const Json args = given.is_object() ? given : Json::object();

    std::int64_t limit = 24;
    // A limit of 0 becomes 1 and a limit of 1000 becomes 100.
    if (auto l = int_arg(args, "limit")) limit = std::clamp<std::int64_t>(*l, 1, 100);
    std::int64_t offset = 0;
    if (auto o = int_arg(args, "offset"); o && *o > 0) offset = *o;

    const std::string sort = text_arg(args, "sort").value_or("updated");
    bool desc;
    // Any given text other than "desc" means ascending. Without one, names run from A to Z and the
    // other sorts run newest first.
    if (auto dir = text_arg(args, "dir")) desc = *dir == "desc";
    else desc = sort != "name";

    ListQuery query;
    // This is the fetch size, not the page size: merging and name sorting happen after the fetch,
    // so the caller's limit is applied only at the end.
    query.limit = 500;
    // Names are not sorted by the query. For that sort it asks for the latest updated first, which
    // also settles the order of equal names later.
    query = set_sort(std::move(query), sort == "created" ? "created_at" : "updated_at", desc || sort == "name");

    // "all", like any text not handled here, adds no state filter, so archived and completed
    // documents stay in.
    const std::string state = text_arg(args, "state").value_or("active");
    if (state == "active") {
        query = add_filter(std::move(query), "archived", FilterOp::ne, Json(true));
        if (spec.completed_state) query = add_filter(std::move(query), "status", FilterOp::ne, Json(*spec.completed_state));
    } else if (state == "completed") {
        if (!spec.completed_state) return invalid("This list has no completed state.");
        query = add_filter(std::move(query), "archived", FilterOp::ne, Json(true));
        query = add_filter(std::move(query), "status", FilterOp::eq, Json(*spec.completed_state));
    } else if (state == "archived") {
        query = add_filter(std::move(query), "archived", FilterOp::eq, Json(true));
    }

    if (flag(args, "mine")) query = add_filter(std::move(query), "created_by", FilterOp::eq, Json(user));
    if (auto who = trimmed_arg(args, "created_by")) query = add_filter(std::move(query), "created_by", FilterOp::eq, Json(*who));
    if (flag(args, "favorites")) query = add_filter(std::move(query), "starred_by", FilterOp::has, Json(user));
    if (auto q = trimmed_arg(args, "q")) query = set_search_text(std::move(query), *q);

    auto from = day_arg(args, "from");
    if (!from) return from.error();
    auto to = day_arg(args, "to");
    if (!to) return to.error();
    // Compares year, month and day in that order. Equal days are accepted and select that single
    // day.
    if (*from && *to && std::tie((*from)->year, (*from)->month, (*from)->day) > std::tie((*to)->year, (*to)->month, (*to)->day))
        return invalid("\"from\" must not be after \"to\".");
    if (*from) query = add_filter(std::move(query), "created_at", FilterOp::gte, Json(day_text(**from)));
    // The last day is included by asking for anything before the following one: "2024-01-31"
    // becomes created_at < "2024-02-01", which keeps times late on the 31st.
    if (*to) query = add_filter(std::move(query), "created_at", FilterOp::lt, Json(day_text(next_day(**to))));

    std::vector<Document> docs;
    if (!flag(args, "shared")) {
        auto page = list_docs(ctx, spec.kind, query);
        if (!page) return page.error();
        docs = std::move(page->items);
    } else {
        query = add_filter(std::move(query), "created_by", FilterOp::ne, Json(user));
        // Being open to the organisation and naming the user are alternatives, while added filters
        // narrow a query. With a sharing field it therefore takes two queries, both starting from
        // the same filters.
        ListQuery first = query;
        if (spec.sharing_field) first = add_filter(std::move(first), *spec.sharing_field, FilterOp::eq, Json("org"));
        auto page = list_docs(ctx, spec.kind, first);
        if (!page) return page.error();
        docs = std::move(page->items);
        if (spec.sharing_field) {
            ListQuery second = add_filter(query, spec.shared_with_field, FilterOp::has, Json(user));
            auto more = list_docs(ctx, spec.kind, second);
            if (!more) return more.error();
            // A document that is open to the organisation and also names the user is found twice;
            // the second insert reports false and the copy is skipped.
            std::set<std::string> seen;
            for (const auto& d : docs) seen.insert(d.id);
            for (auto& d : more->items) {
                if (seen.insert(d.id).second) docs.push_back(std::move(d));
            }
        }
        std::stable_sort(docs.begin(), docs.end(),
                         [](const Document& a, const Document& b) { return a.updated_at > b.updated_at; });
    }
    // The sort is stable, so documents with equal names keep the order they already had.
    if (sort == "name")
        std::stable_sort(docs.begin(), docs.end(),
                         [desc](const Document& a, const Document& b) { return compare_by_name(a, b, desc) < 0; });

    Json items = Json::array();
    OwnerNameCache cache;
    const auto total = static_cast<std::int64_t>(docs.size());
    // Cards are built for the requested page only, which bounds the owner lookups. With 30
    // documents, offset 24 and limit 24, it yields the last six; an offset past the end yields an
    // empty list.
    for (std::int64_t i = offset; i < total && i < offset + limit; ++i)
        items.push_back(browse_card(ctx, spec, docs[static_cast<std::size_t>(i)], user, cache));

    Json out = Json::object();
    out["items"] = std::move(items);
    // The values actually used are returned, after clamping, so a caller can work out the next
    // offset from them.
    out["limit"] = limit;
    out["offset"] = offset;
    out["total"] = total;
    return out;
}

// The command keeps its own copy of the spec inside the handler, so the caller's need not outlive
// this call.
Command browse_command(std::string name, std::string title, std::string help, std::optional<std::string> permission,
                       BrowseSpec spec) {
    Command c = new_command(std::move(name), std::move(title),
                            [spec = std::move(spec)](const Context& ctx, const Json& args) { return browse_list(ctx, spec, args); });
    c = command_help(std::move(c), std::move(help));
    // These defaults repeat the fallbacks in browse_list and must change together with them. "dir"
    // has no fixed default because it depends on "sort".
    c = command_args(std::move(c), {
        field_help(with_default(enum_field("state", {"active", "completed", "archived", "all"}), "active"),
                   "active, completed, archived or all"),
        field_help(with_default(bool_field("mine"), false), "Only things I created"),
        field_help(text_field("created_by"), "Only things this person (a user id) created"),
        field_help(with_default(bool_field("shared"), false), "Only things other people made that are shared with me"),
        field_help(with_default(bool_field("favorites"), false), "Only my favourites"),
        field_help(text_field("q"), "Words to look for in the name and description"),
        field_help(text_field("from"), "Only things made on or after this day, written YYYY-MM-DD"),
        field_help(text_field("to"), "Only things made on or before this day, written YYYY-MM-DD"),
        with_default(enum_field("sort", {"updated", "created", "name"}), "updated"),
        field_help(enum_field("dir", {"asc", "desc"}), "Default: newest first, and A to Z for names"),
        with_default(int_field("limit"), 24),
        with_default(int_field("offset"), 0),
    });
    if (permission) c = command_permission(std::move(c), *permission);
    return c;
}

}  // namespace vuo
