#include "kernel/features/feature_parts.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"

namespace vuo {

namespace feature_sql {
// `->` gives a member as the JSON text it is stored as, so parsing it yields the value a parse of the whole
// row would hold.
const char* const kPropertyColumns = "id, json_extract(data, '$.seq'), data -> '$.properties'";
const char* const kShapeColumns =
    "id, json_extract(data, '$.seq'), data -> '$.properties', data -> '$.fid', data -> '$.label', "
    "data -> '$.geometry'";
}  // namespace feature_sql

namespace {

// A text cell moved out, or none for NULL (a member the feature does not have).
std::optional<std::string> take_text(SqlRow& row, std::size_t i) {
    if (i >= row.size()) return std::nullopt;
    if (auto* text = std::get_if<std::string>(&row[i])) return std::move(*text);
    return std::nullopt;
}

}  // namespace

Result<std::vector<FeatureTexts>> list_feature_texts_after(Engine& engine, const std::string& org,
                                                           const std::string& source,
                                                           const std::optional<FeatureCursor>& after,
                                                           std::uint64_t limit, bool with_shape) {
    FeatureWhere where = features_where(org, source, std::nullopt);
    // As list_features_after: no cursor starts below every seq.
    const std::int64_t seq = after ? after->seq : std::numeric_limits<std::int64_t>::min();
    const std::int64_t capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, kMaxFeaturesPerCall));
    where.params.insert(where.params.end(), {seq, seq, after ? after->id : std::string(), capped});
    const std::string sql =
        feature_sql::list_after(where, with_shape ? feature_sql::kShapeColumns : feature_sql::kPropertyColumns);
    Result<std::vector<SqlRow>> rows = [&] {
        ReadLock r(*engine.db);
        return query_rows_read(r, sql, where.params);
    }();
    if (!rows) return rows.error();
    std::vector<FeatureTexts> out;
    out.reserve(rows->size());
    for (SqlRow& row : *rows) {
        FeatureTexts f;
        f.id = take_text(row, 0).value_or(std::string());
        if (row.size() > 1)
            if (const auto* n = std::get_if<std::int64_t>(&row[1])) f.seq = *n;
        f.properties = take_text(row, 2);
        if (with_shape) {
            f.fid = take_text(row, 3);
            f.label = take_text(row, 4);
            f.geometry = take_text(row, 5);
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace vuo
