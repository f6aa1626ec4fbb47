#include "kernel/features/feature_parts.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <sqlite3.h>

#include "kernel/db/database.h"
#include "kernel/db/visit_rows.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_pages.h"

namespace vuo {

namespace feature_sql {
// The members are cut from the stored text here (cut_stored_members), which gives what `->` would.
const char* const kPageColumns = "id, json_extract(data, '$.seq'), data";
}  // namespace feature_sql

namespace {

constexpr std::string_view kPropertyMember[] = {"properties"};
constexpr std::string_view kShapeMembers[] = {"properties", "fid", "label", "geometry"};

// `->` itself, for a text the cutter does not take (SQLite has read it as JSON).
constexpr const char* kMembersById =
    "SELECT data -> '$.properties', data -> '$.fid', data -> '$.label', data -> '$.geometry' FROM docs WHERE id = ?";

// A cell's text as SQLite holds it; none unless it is text.
std::optional<std::string_view> text_view(sqlite3_stmt* row, int i) {
    if (sqlite3_column_type(row, i) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
    if (!p) return std::nullopt;
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
}

// A text cell moved out, or none for NULL (a member the feature does not have).
std::optional<std::string> take_text(SqlRow& row, std::size_t i) {
    if (i >= row.size()) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&row[i])) return std::move(*text);
    return std::nullopt;
}

std::span<const std::string_view> member_names(bool with_shape) {
    return with_shape ? std::span<const std::string_view>(kShapeMembers) : std::span<const std::string_view>(kPropertyMember);
}

// The row's texts cut from its stored data; false when the cutter does not take the text.
bool cut_texts(const FeatureRowView& row, bool with_shape, FeatureTexts& f) {
    if (!row.data) return false;
    const std::span<const std::string_view> names = member_names(with_shape);
    StoredMember members[std::size(kShapeMembers)];
    if (!find_stored_members(*row.data, names, std::span<StoredMember>(members, names.size()))) return false;
    f.properties = stored_member_text(members[0]);
    if (with_shape) {
        f.fid = stored_member_text(members[1]);
        f.label = stored_member_text(members[2]);
        f.geometry = stored_member_text(members[3]);
    }
    return true;
}

}  // namespace

Status visit_feature_rows_after(Engine& engine, const std::string& org, const std::string& source,
                                const std::optional<FeatureCursor>& after, std::uint64_t limit,
                                const std::function<Status(const FeatureRowView&)>& visit) {
    FeatureWhere where = features_where(org, source, std::nullopt);
    // As list_features_after: no cursor starts below every seq.
    const std::int64_t seq = after ? after->seq : std::numeric_limits<std::int64_t>::min();
    const std::int64_t capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, kMaxFeaturesPerCall));
    where.params.insert(where.params.end(), {seq, seq, after ? after->id : std::string(), capped});
    // One statement text for pages with and without shapes: the columns are alike.
    const std::string sql = feature_sql::list_after(where, feature_sql::kPageColumns);
    ReadLock r(*engine.db);
    return visit_rows_read(r, sql, where.params, [&](sqlite3_stmt* stmt) -> Status {
        FeatureRowView row;
        row.id = text_view(stmt, 0).value_or(std::string_view());
        if (sqlite3_column_type(stmt, 1) == SQLITE_INTEGER) row.seq = sqlite3_column_int64(stmt, 1);
        row.data = text_view(stmt, 2);
        return visit(row);
    });
}

Result<FeatureTexts> feature_texts_of(Engine& engine, const FeatureRowView& row, bool with_shape) {
    FeatureTexts f;
    f.id = std::string(row.id);
    f.seq = row.seq;
    if (cut_texts(row, with_shape, f)) return f;
    Result<std::vector<SqlRow>> asked = [&] {
        ReadLock r(*engine.db);
        return query_rows_read(r, kMembersById, {f.id});
    }();
    if (!asked) return asked.error();
    if (!asked->empty()) {
        SqlRow& texts = asked->front();
        f.properties = take_text(texts, 0);
        if (with_shape) {
            f.fid = take_text(texts, 1);
            f.label = take_text(texts, 2);
            f.geometry = take_text(texts, 3);
        }
    }
    return f;
}

Result<std::vector<FeatureTexts>> list_feature_texts_after(Engine& engine, const std::string& org,
                                                           const std::string& source,
                                                           const std::optional<FeatureCursor>& after,
                                                           std::uint64_t limit, bool with_shape) {
    std::vector<FeatureTexts> out;
    // Rows the cutter does not take are asked for by id once the page's statement is done with.
    std::vector<std::pair<std::size_t, std::optional<std::string>>> asked;
    auto visited = visit_feature_rows_after(engine, org, source, after, limit, [&](const FeatureRowView& row) -> Status {
        FeatureTexts& f = out.emplace_back();
        f.id = std::string(row.id);
        f.seq = row.seq;
        if (!cut_texts(row, with_shape, f)) {
            std::optional<std::string> data;
            if (row.data) data.emplace(*row.data);
            asked.emplace_back(out.size() - 1, std::move(data));
        }
        return {};
    });
    if (!visited) return visited.error();
    for (auto& [at, data] : asked) {
        FeatureRowView row{out[at].id, out[at].seq, std::nullopt};
        if (data) row.data = *data;
        auto texts = feature_texts_of(engine, row, with_shape);
        if (!texts) return texts.error();
        out[at] = std::move(*texts);
    }
    return out;
}

}  // namespace vuo
