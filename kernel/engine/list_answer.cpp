/*
 * Builds a list's JSON answer by splicing stored document texts together instead of parsing them.
 * The dumped_* scanners form a recursive check that a text is exactly what the JSON library would
 * write, and the object scanner also hands back its top-level members. append_item merges those
 * members with the row's own columns, and page_text joins the rows into the page. answer_list runs
 * this through the two steps of read_list_page: `known` looks for a text already kept on the read
 * connection, `read` builds and keeps a new one. One row in another form sends the whole page to
 * list_docs and list_page_json.
 */
#include "kernel/engine/list_answer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/db/read_memo.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list_page.h"
#include "kernel/features/geometry_text.h"
#include "kernel/json_scan.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Deeper values are left to the general path.
constexpr int kMaxDepth = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A string as the library writes one: its short escapes, \u00xx (lower-case) for the other control
// characters, nothing else escaped, valid UTF-8. `at` is on the opening quote.
bool dumped_string(const char*& at, const char* end) {
    const char* start = ++at;
    bool wide = false;
    for (;;) {
        if (at == end) return false;
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"') break;
        if (c < 0x20) return false;
        if (c >= 0x80) wide = true;
        if (c != '\\') {
            ++at;
            continue;
        }
        if (++at == end) return false;
        switch (*at) {
            case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': ++at; break;
            case 'u': {
                // `at` is on the "u" here, so five characters must remain: the "u" and four
                // digits.
                if (end - at < 5 || at[1] != '0' || at[2] != '0' || !is_lower_hex(at[3]) || !is_lower_hex(at[4]))
                    return false;
                int code = (at[3] - '0') * 16 + (at[4] <= '9' ? at[4] - '0' : at[4] - 'a' + 10);
                if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d)
                    return false;
                at += 5;
                break;
            }
            default: return false;
        }
    }
    std::string_view body(start, std::size_t(at - start));
    ++at;
    // UTF-8 is checked only when a byte of 0x80 or above was seen, since pure ASCII is valid
    // already.
    return !wide || valid_utf8(body);
}

// A number as the library writes it back: whole numbers that fit its integers as they are (not -0),
// anything else only when writing the parsed number gives the same text.
bool dumped_number(const char*& at, const char* end) {
    const char* start = at;
    bool whole = true;
    if (!json_scan::number(at, end, whole)) return false;
    std::string_view text(start, std::size_t(at - start));
    if (whole) {
        // Reading "-0" as an integer succeeds and gives 0, which would lose the sign when written
        // back, so the range checks below cannot catch it.
        if (text == "-0") return false;
        if (text.front() == '-') {
            std::int64_t n = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), n);
            return r.ec == std::errc() && r.ptr == text.data() + text.size();
        }
        // Without a sign the range goes up to 18446744073709551615; one more makes from_chars
        // report out of range and the text is refused.
        std::uint64_t n = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        return r.ec == std::errc() && r.ptr == text.data() + text.size();
    }
    double value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    // 1.50 and 1.5 read as the same double, so at most one of the two spellings can equal the text
    // written here.
    std::string written;
    append_json_double(written, value);
    return written == text;
}

// Moves `at` only on a match and does not look at what follows: in "truex" the word is taken, and
// the caller then fails on the "x", where it needs a comma, a closing bracket or the end.
bool literal(const char*& at, const char* end, std::string_view word) {
    if (std::size_t(end - at) < word.size() || std::string_view(at, word.size()) != word) return false;
    at += word.size();
    return true;
}

// Declared ahead because objects and arrays call it for their values and it calls them in turn.
bool dumped_value(const char*& at, const char* end, int depth);

// A member name: no escapes, so its text orders as the name does.
bool member_name(const char*& at, const char* end, std::string_view& name) {
    return json_scan::plain_string(at, end, name);
}

// Both views point into the stored text that was scanned, so a Member is usable only while that
// row is alive.
struct Member {
    std::string_view name;
    std::string_view value;  // its stored text
};

// An object as the library writes one; its members go to `members` when given.
bool dumped_object(const char*& at, const char* end, int depth, std::vector<Member>* members = nullptr) {
    ++at;
    if (at != end && *at == '}') {
        ++at;
        return true;
    }
    std::string_view last;
    bool first = true;
    for (;;) {
        std::string_view name;
        if (!member_name(at, end, name)) return false;
        // Strict order refuses duplicates as well as unsorted names: {"b":1,"a":2} and
        // {"a":1,"a":2} both fail. The merge in append_item relies on this order.
        if (!first && !(last < name)) return false;
        first = false;
        last = name;
        if (at == end || *at != ':') return false;
        ++at;
        const char* start = at;
        // The nested call passes no `members`, so only the members of the outermost object are
        // collected.
        if (!dumped_value(at, end, depth + 1)) return false;
        if (members) members->push_back(Member{name, std::string_view(start, std::size_t(at - start))});
        if (at == end) return false;
        if (*at == '}') {
            ++at;
            return true;
        }
        if (*at != ',') return false;
        // A name must follow the comma, so a trailing comma before the closing brace fails on the
        // next round.
        ++at;
    }
}

bool dumped_array(const char*& at, const char* end, int depth) {
    ++at;
    if (at != end && *at == ']') {
        ++at;
        return true;
    }
    for (;;) {
        if (!dumped_value(at, end, depth + 1)) return false;
        if (at == end) return false;
        if (*at == ']') {
            ++at;
            return true;
        }
        if (*at != ',') return false;
        ++at;
    }
}

bool dumped_value(const char*& at, const char* end, int depth) {
    // The outermost value has depth 0 and each container adds one, so a value inside 64 containers
    // still passes and one inside 65 does not. The limit also bounds the recursion.
    if (at == end || depth > kMaxDepth) return false;
    switch (*at) {
        case '{': return dumped_object(at, end, depth);
        case '[': return dumped_array(at, end, depth);
        case '"': return dumped_string(at, end);
        case 't': return literal(at, end, "true");
        case 'f': return literal(at, end, "false");
        case 'n': return literal(at, end, "null");
        default: return dumped_number(at, end);
    }
}

// A text written as the library writes strings; false when it is not UTF-8 (the library refuses it).
bool append_dumped_string(std::string& out, std::string_view text) {
    bool plain = true;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        plain = plain && c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
    if (plain) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return true;
    }
    // Checked before anything is appended, so `out` is unchanged when this returns false.
    if (!valid_utf8(text)) return false;
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0d: out += "\\r"; break;
            case 0x09: out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return true;
}

// The value must be a text or NULL, as std::get throws on any other type; append_item makes sure
// of that with text_column before it calls this.
bool append_optional_string(std::string& out, const SqlValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        out += "null";
        return true;
    }
    return append_dumped_string(out, std::get<std::string>(value));
}

// How the resource's answer differs from its stored text, worked out once per list.
struct Shown {
    // Names of the secret fields and of those kept on the server, as views into the resource's
    // field list, which has to outlive them.
    std::vector<std::string_view> secret;
    std::vector<std::string_view> kept;
};

// The value a member is answered with, as redact_secrets gives it.
std::string_view shown_value(const Shown& shown, const Member& m, std::string& scratch) {
    // The result may point into `scratch`, so it has to be used before the next call with the same
    // one.
    std::string_view value = m.value;
    for (auto name : shown.secret) {
        if (name != m.name) continue;
        // A size above 2 means a string with something between its quotes. "abc" is masked, while
        // the empty string, a number or an object is answered as null.
        value = value.size() > 2 && value.front() == '"' ? std::string_view("\"********\"") : "null";
    }
    for (auto name : shown.kept) {
        if (name != m.name || value == "null") continue;
        // The size is that of the JSON text with its quotes: "abc" counts 5 bytes. For a field
        // that is secret as well, `value` is already the mask, so its 10 characters are counted
        // and not the secret's length.
        scratch = "{\"bytes\":" + std::to_string(value.size()) + ",\"kept_on_server\":true}";
        value = scratch;
    }
    return value;
}

bool text_column(const SqlValue& value, bool nullable) {
    return std::holds_alternative<std::string>(value) || (nullable && std::holds_alternative<std::monostate>(value));
}

// One row as doc_json answers it: the stored members and the row's own columns, in name order, the
// columns winning over members of their names. False when the row is not in the expected form.
bool append_item(std::string& out, const Shown& shown, const SqlRow& row) {
    // The columns are taken by position: id, one that is checked but not written, org, the
    // document's text, created_at, updated_at, created_by. Only org and created_by may be NULL.
    if (row.size() != 7 || !text_column(row[0], false) || !text_column(row[1], false) || !text_column(row[2], true) ||
        !text_column(row[3], false) || !text_column(row[4], false) || !text_column(row[5], false) ||
        !text_column(row[6], true))
        return false;
    const std::string& data = std::get<std::string>(row[3]);
    const char* at = data.data();
    // Reused between rows to keep its memory. It is cleared first because its old views point into
    // a text that may be gone.
    thread_local std::vector<Member> members;
    members.clear();
    if (data.empty() || data.front() != '{' || !dumped_object(at, data.data() + data.size(), 0, &members) ||
        at != data.data() + data.size())
        return false;

    // The columns in name order: created_at, created_by, id, org, updated_at.
    struct Column {
        std::string_view name;
        const SqlValue* value;
    };
    const Column columns[] = {{"created_at", &row[4]}, {"created_by", &row[6]}, {"id", &row[0]},
                              {"org", &row[2]},        {"updated_at", &row[5]}};
    std::string scratch;
    // From here on a false return leaves a half-written item in `out`; page_text then drops the
    // whole text.
    out.push_back('{');
    bool first = true;
    std::size_t c = 0;
    auto put_name = [&](std::string_view name) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(name);
        out.append("\":", 2);
    };
    auto put_column = [&](const Column& col) {
        put_name(col.name);
        return append_optional_string(out, *col.value);
    };
    // A merge of two sorted sequences. With stored members count, id and name, the output runs
    // count, created_at, created_by, id, name, org, updated_at, and the id is the column's.
    for (const auto& m : members) {
        while (c < std::size(columns) && columns[c].name < m.name) {
            if (!put_column(columns[c++])) return false;
        }
        // The stored member is skipped without advancing `c`, so the column of that name is
        // written before the next larger member or by the loop after this one.
        if (c < std::size(columns) && columns[c].name == m.name) continue;
        put_name(m.name);
        out.append(shown.secret.empty() && shown.kept.empty() ? m.value : shown_value(shown, m, scratch));
    }
    while (c < std::size(columns)) {
        if (!put_column(columns[c++])) return false;
    }
    out.push_back('}');
    return true;
}

// {"items":[...],"limit":N,"offset":N,"total":N} as list_page_json and the library write it; none when a
// row is not in the expected form.
std::optional<std::string> page_text(const Shown& shown, const std::vector<SqlRow>& rows, std::int64_t total,
                                     const ListQuery& query) {
    // Only an estimate to avoid regrowing the text; a longer page still fits. The rows are not
    // checked yet, hence the tests for size and type.
    std::size_t size = 64;
    for (const auto& row : rows) {
        size += 160;
        if (row.size() > 3) {
            if (auto* data = std::get_if<std::string>(&row[3])) size += data->size();
        }
    }
    std::string text;
    text.reserve(size);
    text += "{\"items\":[";
    bool first = true;
    for (const auto& row : rows) {
        if (!first) text.push_back(',');
        first = false;
        if (!append_item(text, shown, row)) return std::nullopt;
    }
    // As the page binds them.
    constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    text += "],\"limit\":" + std::to_string(std::min(query.limit, most)) +
            ",\"offset\":" + std::to_string(std::min(query.offset, most)) +
            ",\"total\":" + std::to_string(total) + "}";
    return text;
}

}  // namespace

// The scan must also end exactly at the end of the text, so "1" followed by a space is refused, as
// is an empty text.
bool written_as_dumped(std::string_view text) {
    const char* at = text.data();
    const char* end = text.data() + text.size();
    return dumped_value(at, end, 0) && at == end;
}

namespace {

// With `only_kept`, none wherever list_answer would read or write anything beyond finding the kept text.
Result<std::optional<ListAnswer>> answer_list(const Context& ctx, const std::string& resource,
                                              const std::map<std::string, std::string>& args, bool only_kept) {
    // The slow path that parses documents. With `only_kept` it gives none before touching the
    // database, which tells the caller to ask list_answer.
    auto general = [&]() -> Result<std::optional<ListAnswer>> {
        if (only_kept) return std::optional<ListAnswer>{};
        auto query = parse_list_args(args);
        if (!query) return query.error();
        auto page = list_docs(ctx, resource, *query);
        if (!page) return page.error();
        return std::optional<ListAnswer>(ListAnswer{nullptr, list_page_json(ctx, resource, *page)});
    };
    const Resource* r = ctx.engine->registry.resource(resource);
    if (!r) return general();
    Shown shown;
    for (const auto& f : r->fields) {
        // Whether keys show depends on the reader and each document: the general path decides.
        if (f.hides_keys && f.kind == FieldKind::url) return general();
        if (f.kind == FieldKind::secret) shown.secret.push_back(f.name);
        if (f.kept_on_server) shown.kept.push_back(f.name);
    }
    auto query = parse_list_args(args);
    if (!query) return query.error();

    // The page is written while the read connection is held, so what is kept on it stays its own.
    std::shared_ptr<const std::string> text;
    bool declined = false;
    std::string key;
    SqlParams key_values;
    PageSteps steps;
    // Keeps the conditions and values of a miss, because `read` gets only the finished statement
    // and needs them as the key to remember the new text under.
    steps.known = [&](ReadLock& reader, const std::string& conditions, const SqlParams& values) {
        text = remembered_text(reader, conditions, values);
        if (text) return true;
        key = conditions;
        key_values = values;
        return false;
    };
    steps.read = [&](ReadLock& reader, const std::string& sql, const SqlParams& params, std::int64_t total) {
        auto rows = query_rows_read(reader, sql, params);
        if (!rows) return Result<void>(rows.error());
        auto written = page_text(shown, *rows, total, *query);
        if (!written) {
            // Not an error: read_list_page ends normally, nothing is remembered, and the general
            // path below reads the page again as documents.
            declined = true;
            return Result<void>();
        }
        text = std::make_shared<const std::string>(std::move(*written));
        remember_text(reader, key, key_values, text);
        return Result<void>();
    };
    steps.only_known = only_kept;
    auto frame = read_list_page(ctx, *r, *query, steps);
    if (!frame) return frame.error();
    // `text` is also empty when `only_kept` found no kept page; general() then answers none.
    if (declined || !text) return general();
    return std::optional<ListAnswer>(ListAnswer{std::move(text), Json()});
}

}  // namespace

Result<ListAnswer> list_answer(const Context& ctx, const std::string& resource,
                               const std::map<std::string, std::string>& args) {
    auto answer = answer_list(ctx, resource, args, false);
    if (!answer) return answer.error();
    // The inner optional is set here, since answer_list gives none only when `only_kept` is true.
    return std::move(**answer);
}

Result<std::optional<ListAnswer>> kept_list_answer(const Context& ctx, const std::string& resource,
                                                   const std::map<std::string, std::string>& args) {
    // None means only that the page has to be read; bad arguments for a known resource still come
    // back as an error.
    return answer_list(ctx, resource, args, true);
}

}  // namespace vuo
