#pragma once
// The feature store: every vector feature is one `docs` row of kind "features" tied to a `sources` document by
// its data key "source". These calls write and read such rows in bulk, number them, keep the source's count and
// extent and copy its sensitivity. They run no hooks, events, history, field checks or permission tests: callers
// read the source through the checked document operations first, or act as the system.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

// west, south, east, north in degrees; also a stored extent as minx, miny, maxx, maxy.
using FeatureBox = std::array<double, 4>;

// A geometry our own code wrote out itself (kernel/features/geometry_text.h), in exactly the text the store
// keeps for it, with the least and greatest x and y of its positions (none without positions; NaN where a
// position was not finite) and how many positions it has. The store checks the extent and the count, and
// takes the text as it is.
struct WrittenGeometry {
    std::string text;
    std::optional<FeatureBox> extent;
    std::size_t positions = 0;
};

// One feature to store, before it has a source or a sequence number.
struct NewFeature {
    std::optional<std::string> fid;
    std::optional<std::string> label;
    std::optional<Json> geometry;  // a GeoJSON geometry
    Json properties = Json::object();
    // Stored instead of `geometry` when set: code making many shapes of its own skips building them as values.
    std::optional<WrittenGeometry> written_geometry = std::nullopt;
    // Stored instead of `properties` when set: one JSON object's text exactly as the JSON library writes it,
    // for code making many small objects of its own. The store checks that it is one JSON object.
    std::optional<std::string> written_properties = std::nullopt;
};
// Whether the feature has a geometry to store, in either form.
bool has_geometry(const NewFeature& feature);

inline constexpr std::size_t kMaxFeaturesPerCall = 500000;

// A stored feature as read back from its document.
struct FeatureRecord {
    std::string id;
    std::string source;
    std::int64_t seq = 0;
    std::optional<std::string> fid;
    std::optional<std::string> label;
    Json properties = Json::object();
    Json geometry;  // null when it has none
    std::optional<FeatureBox> bbox;
    std::int64_t sensitivity = 0;
};
FeatureRecord read_feature_record(const Document& feature);
// read_feature_record that moves the geometry and properties out of a page's document instead of copying.
FeatureRecord take_feature_record(Document& doc);

struct FeatureWhere {
    std::string sql;
    SqlParams params;
};
// Selects the features of one source of one organisation; with a box, those whose extent overlaps it (edges
// touching count). Features without an extent never match a box.
FeatureWhere features_where(const std::string& org, const std::string& source, const std::optional<FeatureBox>& box);

// In seq order; at most kMaxFeaturesPerCall whatever the limit; a negative offset counts as 0.
Result<std::vector<Document>> list_features(Engine& engine, const std::string& org, const std::string& source,
                                            const std::optional<FeatureBox>& box, std::uint64_t limit,
                                            std::int64_t offset);
// Where a scan stopped: the last feature it read.
struct FeatureCursor {
    std::int64_t seq = 0;
    std::string id;
};
// The features that follow `after` (none: from the first) in the order of list_features. Each call seeks on
// the features-by-source index, so a scan page by page costs no more per page at its end than at its start,
// unlike a growing offset; features sharing a seq keep the order list_features gives them.
Result<std::vector<Document>> list_features_after(Engine& engine, const std::string& org, const std::string& source,
                                                  const std::optional<FeatureBox>& box,
                                                  const std::optional<FeatureCursor>& after, std::uint64_t limit);
// Pages as list_features_after without a box, for a search of `text` (already lower-cased): a feature that
// cannot hold the text comes back with empty data, so it matches nothing; the page's last feature is whole.
Result<std::vector<Document>> list_features_for_text(Engine& engine, const std::string& org,
                                                     const std::string& source, const std::string& text,
                                                     const std::optional<FeatureCursor>& after, std::uint64_t limit);
Result<std::int64_t> count_features(Engine& engine, const std::string& org, const std::string& source,
                                    const std::optional<FeatureBox>& box);

// All of the features of one call are stored, or none; answers how many. The source's count and extent are
// brought up to date in the same transaction.
Result<std::int64_t> insert_features(Engine& engine, const std::string& org, const std::string& source,
                                     const std::optional<std::string>& created_by, const std::vector<NewFeature>& features);
// insert_features in two steps, so that checking a batch and writing out its text can happen away from the
// writer (on another thread while an earlier batch is stored). The text is made for the source's sensitivity
// given here; stored under another one, it takes the source's level as insert_features would.
struct PreparedRows;
struct FeatureBatch {
    std::string source;
    std::int64_t sensitivity = 0;
    std::size_t count = 0;
    std::shared_ptr<const Result<PreparedRows>> rows;  // none past kMaxFeaturesPerCall
};
FeatureBatch prepare_feature_batch(const std::string& source, std::int64_t sensitivity,
                                   const std::vector<NewFeature>& features);
// The same rows, totals, answer and failures as insert_features with the batch's features, checked in its order.
Result<std::int64_t> insert_feature_batch(Engine& engine, const std::string& org,
                                          const std::optional<std::string>& created_by, const FeatureBatch& batch);
// The source's features become exactly these, numbered from 0; on any failure the old ones stay as they were.
Result<std::int64_t> replace_features(Engine& engine, const std::string& org, const std::string& source,
                                      const std::optional<std::string>& created_by,
                                      const std::vector<NewFeature>& features);
// Answers the number of rows deleted.
Result<std::int64_t> delete_source_features(Engine& engine, const std::string& org, const std::string& source);
// Deletes the source's features numbered below `seq` (those stored before a replacing load began), then
// recounts its feature_count and bbox; answers the number deleted.
Result<std::int64_t> delete_source_features_before(Engine& engine, const std::string& org, const std::string& source,
                                                   std::int64_t seq);
Result<std::int64_t> next_feature_seq(Engine& engine, const std::string& source);

struct SourceStats {
    std::int64_t feature_count = 0;
    std::optional<FeatureBox> bbox;  // none when no feature has an extent
};
// Counts the source's features and their extent from scratch and writes both into the source.
Result<SourceStats> refresh_source_stats(Engine& engine, const std::string& source);
Json source_stats_json(const SourceStats& stats);

// Copies the source's sensitivity onto its features (nothing is written when they already hold it).
Result<void> set_features_sensitivity(Engine& engine, const Document& source);
// set_features_sensitivity for every source above level 0.
Result<void> sync_sensitive_sources(Engine& engine);

// not_found "source not found" unless a `sources` document of that organisation has this id.
Result<Document> load_org_source(Engine& engine, const std::string& org, const std::string& source);
// The "sensitivity" of a source's data when it is an integer that fits 64 bits, else 0.
std::int64_t source_sensitivity(const Json& data);

// The stored data of one feature without source, seq and sensitivity.
Result<Json> feature_data(const NewFeature& feature);
// Normalises a features document's data in place (geometry, properties, fid, label, extent, source, seq); on
// failure it is left as it was.
Result<void> feature_record(Json& data, const std::string& source, std::int64_t seq);
// {"minx", "miny", "maxx", "maxy"} of the geometry's positions, all four null when it has none.
Json geometry_bbox(const Json* geometry);

// The statements above as they run, for plan checks.
namespace feature_sql {
extern const char* const kNextSeq;
extern const char* const kStatsAggregate;
extern const char* const kStatsUpdate;
extern const char* const kDeleteSource;
extern const char* const kDeleteSourceBefore;
extern const char* const kFirstSensitivity;
extern const char* const kSetSensitivity;
std::string list(const FeatureWhere& where);
// Parameters: those of the where, the last seq, the last id, the limit (after ?1 with the text columns).
std::string list_after(const FeatureWhere& where, const char* columns = kDocColumns);
extern const char* const kTextCandidateColumns;
extern const char* const kFeatureById;
std::string count(const FeatureWhere& where);
}  // namespace feature_sql

}  // namespace vuo
