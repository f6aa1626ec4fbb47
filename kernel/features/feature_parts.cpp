#include "kernel/features/feature_parts.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_pages.h"

namespace vuo {

namespace feature_sql {
// The members are cut from the stored text here (cut_stored_members), which gives what `->` would.
const char* const kPropertyColumns = "id, json_extract(data, '$.seq'), data";
const char* const kShapeColumns = "id, json_extract(data, '$.seq'), data";
}  // namespace feature_sql

namespace {

constexpr std::string_view kPropertyMember[] = {"properties"};
constexpr std::string_view kShapeMembers[] = {"properties", "fid", "label", "geometry"};

// `->` itself, for a text the cutter does not take (SQLite has read it as JSON).
constexpr const char* kMembersById =
    "SELECT data -> '$.properties', data -> '$.fid', data -> '$.label', data -> '$.geometry' FROM docs WHERE id = ?";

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
    const std::span<const std::string_view> names =
        with_shape ? std::span<const std::string_view>(kShapeMembers) : std::span<const std::string_view>(kPropertyMember);
    StoredMember members[std::size(kShapeMembers)];
    for (SqlRow& row : *rows) {
        FeatureTexts f;
        f.id = take_text(row, 0).value_or(std::string());
        if (row.size() > 1)
            if (const auto* n = std::get_if<std::int64_t>(&row[1])) f.seq = *n;
        std::string* data = row.size() > 2 ? std::get_if<std::string>(&row[2]) : nullptr;
        const std::span<StoredMember> found(members, names.size());
        if (data && find_stored_members(*data, names, found)) {
            if (with_shape) {
                f.properties = stored_member_text(members[0]);
                f.fid = stored_member_text(members[1]);
                f.label = stored_member_text(members[2]);
                f.geometry = stored_member_text(members[3]);
            } else if (members[0].text && !members[0].spaced && 2 * members[0].text->size() >= data->size()) {
                // The row's own text becomes the member's, cut in place rather than copied (unless most of it
                // would be kept for nothing).
                const std::size_t at = std::size_t(members[0].text->data() - data->data());
                const std::size_t size = members[0].text->size();
                data->erase(at + size);
                data->erase(0, at);
                f.properties = std::move(*data);
            } else {
                f.properties = stored_member_text(members[0]);
            }
        } else {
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
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace vuo
