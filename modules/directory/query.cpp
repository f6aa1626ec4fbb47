/*
 * Answers a directory search by turning the arguments into SQL over the stored documents.
 * search_directory joins the access conditions, the tab condition and the optional filters into
 * one WHERE clause, which serves both the total and the requested page. The per-tab counts use the
 * access conditions without the filters. The page then goes through layers_of_files, which finds
 * the sources made from those files in a single query and has file_row build each row. Bound
 * parameters have to be listed in the order their placeholders appear in the SQL text.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "kernel/actor.h"
#include "kernel/json_members.h"
#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/text.h"
#include "modules/directory/directory.h"

namespace vuo {

namespace {

// A file without an origin counts as an upload. Without the COALESCE its origin would be NULL,
// every IN or NOT IN test on it would be NULL, and the file would drop out of the tabs.
const char* const kOrigin = "COALESCE(json_extract(docs.data, '$.origin'), 'upload')";
const char* const kCountedTabs[] = {"uploaded", "shared", "generated", "exports"};
// These names are spliced into the SQL text as JSON paths, so they have to stay fixed identifiers
// and not come from the arguments.
const char* const kSearchColumns[] = {"name", "provider", "product", "data_type", "folder"};

// An argument of the wrong type is treated like a missing one, so it falls back to the default
// instead of failing.
std::optional<std::string> text_arg(const Json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Text that is not valid UTF-8 is passed on unchanged.
std::string trimmed(const std::string& s) { return valid_utf8(s) ? std::string(trim_white(s)) : s; }

// Makes the wildcards of LIKE literal, to match the ESCAPE clause in search_directory: 50%_a
// becomes 50\%\_a.
std::string like_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

Result<std::int64_t> count_where(Engine& engine, const std::string& where, const SqlParams& params) {
    auto rows = db_query_rows(*engine.db, "SELECT COUNT(*) FROM docs " + where, params);
    if (!rows) return rows.error();
    if (rows->empty()) return std::int64_t{0};
    if (auto* n = std::get_if<std::int64_t>(&(*rows)[0][0])) return *n;
    return std::int64_t{0};
}

// The allow rule of require_permission, without its error.
bool may_read_sources(const Actor& actor) {
    if (actor.system) return true;
    // The first entry that matches decides, so order matters: "!sources:read" ahead of
    // "sources:read" refuses, and behind it has no effect. With no match the answer is no.
    for (const auto& p : actor.permissions) {
        if (!p.empty() && p[0] == '!') {
            if (permission_matches(std::string_view(p).substr(1), "sources:read")) return false;
        } else if (permission_matches(p, "sources:read")) {
            return true;
        }
    }
    return false;
}

SqlParams joined(SqlParams a, const SqlParams& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Each condition starts with " AND " because it is appended to an existing WHERE clause. The tabs
// may overlap: an export with shared set to true is listed under both shared and exports, so the
// tab counts need not add up to the number of files.
Result<std::string> directory_tab_filter(const std::string& tab) {
    const std::string origin = kOrigin;
    if (tab == "uploaded") return " AND " + origin + " IN ('upload', 'download')";
    if (tab == "shared") return " AND (" + origin + " = 'marketplace' OR json_extract(docs.data, '$.shared') = 1)";
    // Defined by exclusion, so an origin that no other tab names lands here.
    if (tab == "generated") return " AND " + origin + " NOT IN ('upload', 'download', 'export', 'marketplace')";
    if (tab == "exports") return " AND " + origin + " = 'export'";
    if (tab == "all") return std::string();
    return invalid("unknown tab \"" + tab + "\"; use uploaded, shared, generated or exports");
}

std::string replace_with_char(std::string_view text, std::string_view pattern, char c) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // An empty pattern would match at every position without moving i forward, and the loop
        // would not end.
        if (!pattern.empty() && text.compare(i, pattern.size(), pattern) == 0) {
            out.push_back(c);
            i += pattern.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

Result<Json> layers_of_files(const Context& ctx, const std::vector<Document>& files) {
    std::map<std::string, std::vector<Document>> layers;
    const Resource* sources = ctx.engine->registry.resource("sources");
    // Without the sources resource, the permission or any file, the query is skipped and each row
    // gets an empty layer list.
    if (sources && may_read_sources(ctx.actor) && !files.empty()) {
        SqlCondition access = visibility_conditions(ctx, *sources, std::nullopt, "docs");
        std::string marks;
        SqlParams ids;
        for (const auto& f : files) {
            marks += marks.empty() ? "?" : ", ?";
            ids.emplace_back(f.id);
        }
        // The list of marks appears twice, once for each path that can name the file, so the ids
        // are bound twice, after the access parameters.
        const std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs WHERE docs.kind = 'sources'" +
                                access.sql + " AND (json_extract(docs.data, '$.file') IN (" + marks +
                                ") OR json_extract(docs.data, '$.meta.last_ingest.file') IN (" + marks +
                                ")) ORDER BY docs.created_at ASC, docs.rowid ASC";
        auto found = db_query_docs(*ctx.engine->db, sql, joined(joined(access.params, ids), ids));
        if (!found) return found.error();
        for (const auto& source : *found) {
            std::optional<std::string> direct = doc_str(source, "file");
            std::optional<std::string> ingested;
            auto meta = source.data.find("meta");
            if (meta != source.data.end() && meta->is_object()) {
                auto last = meta->find("last_ingest");
                if (last != meta->end() && last->is_object()) {
                    auto file = last->find("file");
                    if (file != last->end() && file->is_string()) ingested = file->get<std::string>();
                }
            }
            // A source may name one file directly and another through its last ingestion, and then
            // belongs to both. The single test with "or" keeps it from being added twice when both
            // name the same file.
            for (const auto& f : files)
                if (f.id == direct || f.id == ingested) layers[f.id].push_back(source);
        }
    }
    OwnerCache owners;
    Json rows = Json::array();
    for (const auto& f : files) {
        auto it = layers.find(f.id);
        rows.push_back(file_row(ctx, owners, f, it == layers.end() ? std::vector<Document>{} : std::move(it->second)));
        if (it != layers.end()) layers.erase(it);
    }
    return rows;
}

Result<Json> search_directory(const Context& ctx, const Json& args) {
    std::string tab = text_arg(args, "tab").value_or("");
    if (tab.empty()) tab = "uploaded";
    auto tab_sql = directory_tab_filter(tab);
    if (!tab_sql) return tab_sql.error();
    const Resource* files = ctx.engine->registry.resource("files");
    if (!files) return not_found("files are not installed");
    SqlCondition access = visibility_conditions(ctx, *files, std::nullopt, "docs");

    std::string filters;
    SqlParams filter_params;
    if (auto q = text_arg(args, "q")) {
        std::string text = trimmed(*q);
        if (!text.empty()) {
            std::string pattern = "%" + like_escaped(text) + "%";
            std::string terms;
            for (const char* column : kSearchColumns) {
                if (!terms.empty()) terms += " OR ";
                terms += std::string("json_extract(docs.data, '$.") + column + "') LIKE ? ESCAPE '\\'";
                filter_params.emplace_back(pattern);
            }
            filters += " AND (" + terms + ")";
        }
    }
    // A file without a status counts as completed, the same fallback file_row shows.
    if (auto status = text_arg(args, "status"); status && !status->empty()) {
        filters += " AND COALESCE(json_extract(docs.data, '$.status'), 'completed') = ?";
        filter_params.emplace_back(*status);
    }
    if (auto data_type = text_arg(args, "data_type")) {
        std::string text = trimmed(*data_type);
        if (!text.empty()) {
            filters += " AND LOWER(json_extract(docs.data, '$.data_type')) = ?";
            filter_params.emplace_back(ascii_lower(text));
        }
    }
    std::int64_t limit = json_whole_member(args, "limit").value_or(25);
    // Out-of-range limits are moved to the nearest bound: 0 becomes 1 and 500 becomes 100.
    limit = limit < 1 ? 1 : limit > 100 ? 100 : limit;
    std::int64_t offset = json_whole_member(args, "offset").value_or(0);
    if (offset < 0) offset = 0;

    const std::string where = "WHERE docs.kind = 'files'" + access.sql + *tab_sql + filters;
    // The tab condition has no placeholders, so the access parameters followed by the filter
    // parameters match the order of the clause.
    const SqlParams params = joined(access.params, filter_params);
    auto total = count_where(*ctx.engine, where, params);
    if (!total) return total.error();

    std::string sort = text_arg(args, "sort").value_or("");
    // The argument only selects among fixed expressions and its text does not enter the SQL. An
    // unknown sort falls back to the creation time.
    const char* order = sort == "name"   ? "LOWER(json_extract(docs.data, '$.name'))"
                        : sort == "size" ? "json_extract(docs.data, '$.size')"
                                         : "docs.created_at";
    // Descending unless desc is present and is exactly the boolean false.
    bool ascending = args.is_object() && args.contains("desc") && args["desc"].is_boolean() && !args["desc"].get<bool>();
    // The rowid breaks ties, so that files with equal sort values keep a fixed order and do not
    // move between pages. For creation time it follows the chosen direction; for name and size it
    // stays ascending either way.
    const std::string sql = std::string("SELECT ") + kDocColumns + " FROM docs " + where + " ORDER BY " + order +
                            (ascending ? " ASC" : " DESC") + ", docs.rowid" +
                            (ascending || sort == "name" || sort == "size" ? " ASC" : " DESC") + " LIMIT ? OFFSET ?";
    SqlParams page_params = params;
    page_params.emplace_back(limit);
    page_params.emplace_back(offset);
    auto page = db_query_docs(*ctx.engine->db, sql, page_params);
    if (!page) return page.error();

    Json counts = Json::object();
    for (const char* counted : kCountedTabs) {
        // The filter result is read without a check because every name in kCountedTabs is one that
        // directory_tab_filter knows. A tab added to the list needs a branch there first.
        auto n = count_where(*ctx.engine, "WHERE docs.kind = 'files'" + access.sql + *directory_tab_filter(counted),
                             access.params);
        if (!n) return n.error();
        counts[counted] = *n;
    }
    auto rows = layers_of_files(ctx, *page);
    if (!rows) return rows.error();
    return Json{{"tab", tab}, {"items", std::move(*rows)}, {"total", *total},
                {"limit", limit}, {"offset", offset}, {"counts", std::move(counts)}};
}

}  // namespace vuo
