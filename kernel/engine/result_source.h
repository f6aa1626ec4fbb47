#pragma once
// Storing the features a job computed as a new source of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_store.h"

namespace vuo {

// The two ends of save_result_source, for a job that stores its features in batches between them: the source
// made with the caller's rights ("vector" when `shaped`, else "table"), and the "ready" change.
Result<Document> create_result_source(const Context& ctx, const std::string& name, const std::string& description,
                                      std::int64_t sensitivity, bool shaped);
Result<Document> mark_result_source_ready(const Context& ctx, const std::string& id);

// Creates the source with the caller's rights ("vector" when a feature has a geometry, else "table"), stores
// the features and marks it "ready". When the features or the "ready" change are refused the source is
// removed again and the refusal comes back unchanged.
Result<Document> save_result_source(const Context& ctx, const std::string& org, const std::string& name,
                                    const std::string& description, std::int64_t sensitivity,
                                    const std::vector<NewFeature>& features);

}  // namespace vuo
