#pragma once
// Updating a source's features by their fid: the features named again give way to the new ones, in the
// same transaction as the insert, so a refused insert leaves the source as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/features/feature_store.h"

namespace vuo {

// The source's features whose fid is one of `fids` give way to these: on any failure the old ones stay as
// they were. Count and extent as insert_features (counted again when some were deleted).
Result<std::int64_t> upsert_features(Engine& engine, const std::string& org, const std::string& source,
                                     const std::optional<std::string>& created_by, const std::vector<std::string>& fids,
                                     const std::vector<NewFeature>& features);

namespace feature_sql {
// Parameters: org, source, a JSON list of fids.
extern const char* const kDeleteByFid;
}  // namespace feature_sql

}  // namespace vuo
