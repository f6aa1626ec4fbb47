#pragma once
// The features of one source as the model jobs read them: all of them at once, in stored order, within the
// one size a job may hold in memory.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "modules/models/train.h"

namespace vuo {

inline constexpr std::int64_t kMaxJobFeatures = 200000;
inline constexpr std::uint64_t kSourceFeaturePage = 5000;

// Every stored feature of the source in the order the feature store lists them. invalid "this source has no
// organization" without one; invalid "the source has <n> features; at most 200000 can be used at once. Use a
// smaller source" past the limit, told from the count before anything is read.
Result<std::vector<FeatureRecord>> load_source_features(const Context& ctx, const Document& source);

// The same check and order, keeping only each feature's `properties` object (an empty object when it has none):
// what a training reads, without holding every geometry and id of 200,000 features beside it.
// `counted`, here and below: the source's feature count when the caller has just read it, checked instead of a
// second count.
Result<std::vector<Json>> load_source_properties(const Context& ctx, const Document& source,
                                                 std::optional<std::int64_t> counted = std::nullopt);

// What a copy of a feature with new properties needs.
struct FeatureParts {
    std::optional<std::string> fid;
    std::optional<std::string> label;
    Json properties = Json::object();  // an empty object when the stored one is missing or not an object
    Json geometry;                     // null when it has none
};

// The same check and order, keeping each feature's fid, label, geometry and properties, as
// load_source_features reads them, without the rest of each stored feature.
Result<std::vector<FeatureParts>> load_source_shapes(const Context& ctx, const Document& source);

// load_source_shapes a page at a time, so that a caller can work on one page while the next is read (pages
// use the database's read connections). Not for two threads at once.
class SourceShapePages {
public:
    // The checks of load_source_shapes, from one count.
    static Result<SourceShapePages> open(const Context& ctx, const Document& source);
    // The features counted; those read add up to it unless the source changes meanwhile.
    std::size_t count() const { return static_cast<std::size_t>(count_); }
    bool finished() const { return finished_; }
    // The features after the last page, empty once every one is read.
    Result<std::vector<FeatureParts>> next();

private:
    SourceShapePages(const Context& ctx, const Document& source, std::int64_t count)
        : ctx_(&ctx), source_(&source), count_(count), finished_(count <= 0) {}
    const Context* ctx_;
    const Document* source_;
    std::int64_t count_;
    std::size_t have_ = 0;
    std::optional<FeatureCursor> after_;
    bool finished_;
};

// The same check and order, keeping of each feature's properties only the members `names` (distinct): what a
// training table reads, without building the other members of 200,000 features.
Result<TableCells> load_source_cells(const Context& ctx, const Document& source, std::vector<std::string> names,
                                     std::optional<std::int64_t> counted = std::nullopt);

// The `properties` object of each feature (an empty object when it has none), in the same order.
std::vector<Json> collect_feature_properties(const std::vector<FeatureRecord>& features);

// The feature's fid, label and geometry with new properties, ready to store in another source.
NewFeature record_feature_json(const FeatureRecord& feature, Json properties);
// The same, taking the fid, label and geometry out of `feature`.
NewFeature record_feature_json(FeatureParts&& feature, Json properties);

}  // namespace vuo
