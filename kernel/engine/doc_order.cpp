/*
 * Compares JSON objects and documents, picks documents out of loaded lists and reads loosely typed
 * members, treating a missing or mistyped member as an ordinary case with a fixed outcome. The
 * JSON comparators read through text_member and price_of, which turn such a member into null or 0;
 * the document ones read through doc_str. No state is kept between calls, and the finders hand
 * back copies.
 */
#include "kernel/engine/doc_order.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernel/numbers.h"
#include "kernel/text.h"

namespace vuo {

// The pointer leads into `obj` itself, so it holds only while that object lives unchanged.
static const std::string* text_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool compare_by_acquired_at(const Json& a, const Json& b) {
    const std::string* ta = text_member(a, "acquired_at");
    const std::string* tb = text_member(b, "acquired_at");
    // Texts are compared byte by byte, so "newest first" relies on timestamps written in one
    // sortable form: "2024-05-02" goes before "2024-05-01".
    if (ta && tb && *ta != *tb) return *ta > *tb;
    if (ta && !tb) return true;
    if (!ta && tb) return false;
    const std::string* ia = text_member(a, "id");
    const std::string* ib = text_member(b, "id");
    // An object without an id sorts first, and two without one tie, which keeps the order
    // consistent for a sort.
    if (!ia || !ib) return !ia && ib;
    return *ia < *ib;
}

static std::string lowered_title(const Json& obj) {
    const std::string* t = text_member(obj, "title");
    return t ? unicode_lower(*t) : std::string();
}

bool compare_by_title(const Json& a, const Json& b) { return lowered_title(a) < lowered_title(b); }

static double price_of(const Json& obj) {
    if (!obj.is_object()) return 0;
    auto it = obj.find("price_credits");
    if (it == obj.end() || !it->is_number()) return 0;
    return it->get<double>();
}

// The IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
static bool total_less(double x, double y) {
    // A negative double has its 63 low bits flipped, so a larger magnitude gives a smaller
    // integer; others keep their bits. For example -0 becomes -1, just below the 0 of +0. Plain <
    // would answer false both ways for NaN and so break the sort.
    auto key = [](double d) {
        std::int64_t bits;
        static_assert(sizeof bits == sizeof d);
        std::memcpy(&bits, &d, sizeof d);
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    return key(x) < key(y);
}

bool compare_by_price_title(const Json& a, const Json& b) {
    double pa = price_of(a), pb = price_of(b);
    // The title decides only when both prices have the same bits; -0 and +0 do not tie.
    if (total_less(pa, pb)) return true;
    if (total_less(pb, pa)) return false;
    return compare_by_title(a, b);
}

int priority_rank(const Document& request) {
    auto p = doc_str(request, "priority");
    if (!p) return 4;
    if (*p == "urgent") return 0;
    if (*p == "high") return 1;
    if (*p == "normal") return 2;
    if (*p == "low") return 3;
    return 4;
}

bool compare_by_priority_due(const Document& a, const Document& b) {
    int ra = priority_rank(a), rb = priority_rank(b);
    if (ra != rb) return ra < rb;
    auto da = doc_str(a, "due_at");
    auto db = doc_str(b, "due_at");
    if (da.has_value() != db.has_value()) return da.has_value();
    // Two requests without a due date compare "" with "" and tie.
    return da.value_or("") < db.value_or("");
}

std::optional<Document> find_demo_provider(const std::vector<Document>& docs) {
    for (const auto& d : docs) {
        if (!d.data.is_object()) continue;
        auto builtin = d.data.find("builtin");
        auto kind = d.data.find("kind");
        auto enabled = d.data.find("enabled");
        // Only the JSON boolean true fits; the number 1 or the text "true" does not.
        if (builtin == d.data.end() || *builtin != Json(true)) continue;
        if (kind == d.data.end() || *kind != Json("demo")) continue;
        // A provider without "enabled" counts as enabled; only an explicit false rules it out.
        if (enabled != d.data.end() && *enabled == Json(false)) continue;
        return d;
    }
    return std::nullopt;
}

std::optional<Document> find_builtin_global(const std::vector<Document>& docs) {
    for (const auto& d : docs) {
        if (d.org || !d.data.is_object()) continue;
        auto builtin = d.data.find("builtin");
        if (builtin != d.data.end() && *builtin == Json(true)) return d;
    }
    return std::nullopt;
}

std::optional<Document> find_in_org(const std::vector<Document>& docs, const std::string& org) {
    for (const auto& d : docs) {
        if (d.org && *d.org == org) return d;
    }
    return std::nullopt;
}

// nullopt: not a number at all; a value that reads but is not finite is answered as it is.
static std::optional<double> as_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) return parse_number_text(trim_white(v.get_ref<const std::string&>()), false);
    return std::nullopt;
}

std::optional<std::pair<double, double>> numeric_pair(const Json& a, const Json& b) {
    auto x = as_number(a);
    if (!x) return std::nullopt;
    auto y = as_number(b);
    // A text may read as an infinity, so finiteness is tested here for both values.
    if (!y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
    return std::make_pair(*x, *y);
}

std::optional<std::string> doc_text(const Document& doc) { return doc_str(doc, "text"); }

std::vector<std::string> doc_texts(const std::vector<Document>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) {
        // Documents without a text are left out, so positions in the result need not match those
        // in `docs`.
        if (auto t = doc_text(d)) out.push_back(std::move(*t));
    }
    return out;
}

std::vector<std::string> zuzor_member_users(const Json& members) {
    std::vector<std::string> out;
    if (!members.is_array()) return out;
    for (const auto& m : members) {
        // An entry that is not an object, or has no "user" text, is passed over.
        if (const std::string* user = text_member(m, "user")) out.push_back(*user);
    }
    return out;
}

}  // namespace vuo
