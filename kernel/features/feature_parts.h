#pragma once
// Pages of a source's features that carry only some parts of each one, as the JSON text they are stored as, for
// readers of every feature of a large source (the model jobs): the rest of a stored feature (its extent, source,
// numbers, the row's own columns, and unless asked for its geometry) is never built as a value, and the reader
// decides how much of each part to build.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/features/feature_store.h"

namespace vuo {

struct Engine;

struct FeatureTexts {
    std::string id;
    std::int64_t seq = 0;
    // Each member's JSON text (numbers as written, strings with their escapes); none when the feature has no such
    // member. fid, label and geometry only when the shape was asked for.
    std::optional<std::string> properties;
    std::optional<std::string> fid;
    std::optional<std::string> label;
    std::optional<std::string> geometry;
};

// The features that follow `after` (none: from the first), in the order and under the cap of
// list_features_after without a box.
Result<std::vector<FeatureTexts>> list_feature_texts_after(Engine& engine, const std::string& org,
                                                           const std::string& source,
                                                           const std::optional<FeatureCursor>& after,
                                                           std::uint64_t limit, bool with_shape);

// One row of such a page as SQLite holds it, valid during the visit only: its id, seq and stored data text
// (none when the row holds no text there).
struct FeatureRowView {
    std::string_view id;
    std::int64_t seq = 0;
    std::optional<std::string_view> data;
};

// The rows of list_feature_texts_after's page, in its order, uncopied. `visit` must not read the database.
Status visit_feature_rows_after(Engine& engine, const std::string& org, const std::string& source,
                                const std::optional<FeatureCursor>& after, std::uint64_t limit,
                                const std::function<Status(const FeatureRowView&)>& visit);

// What list_feature_texts_after gives for one row of its page.
Result<FeatureTexts> feature_texts_of(Engine& engine, const FeatureRowView& row, bool with_shape);

namespace feature_sql {
// The column list of list_feature_texts_after's page, with or without the shape, for list_after.
extern const char* const kPageColumns;
}  // namespace feature_sql

}  // namespace vuo
