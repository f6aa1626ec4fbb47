#pragma once
// Sources filled through the feature store, analysis jobs queued and run on the kit, and a watch on the
// statements the job sends to SQLite (page reads, progress writes) while it runs on the test's thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

TestKit analysis_kit(bool billing = false, const RegisterFn& extra = {});

// A source created by `ctx` through the checked road, filled through the feature store.
std::string analysis_source(const Context& ctx, const Json& data, const std::vector<NewFeature>& features = {});
void analysis_fill(const Context& ctx, const std::string& source, const std::vector<NewFeature>& features);

NewFeature analysis_point(double lon, double lat, Json properties = Json::object());
NewFeature analysis_square(double west, double south, double east, double north, Json properties = Json::object());
// n points without a place, each with the property {"i": index}.
std::vector<NewFeature> analysis_table_rows(std::size_t n);

// Queues the job as `ctx` and runs the queue; the job's data with "id", or {"queued": error} when refused.
Json analysis_job(const TestKit& kit, const Context& ctx, const std::string& kind, const Json& payload);
std::string analysis_error(const Json& job);
std::int64_t analysis_count(const TestKit& kit, const std::string& kind);

// Sees every statement SQLite starts on the writer and on one read connection, which it holds for the test's
// thread so the kit's jobs (run on that thread) read through it.
class AnalysisStatementWatch {
public:
    explicit AnalysisStatementWatch(const TestKit& kit);
    ~AnalysisStatementWatch();
    AnalysisStatementWatch(const AnalysisStatementWatch&) = delete;
    AnalysisStatementWatch& operator=(const AnalysisStatementWatch&) = delete;

    // Statement texts with their values filled in, in the order they started.
    std::vector<std::string> expanded;
    // Called with each statement's own text (values as "?"), before it runs.
    std::function<void(const std::string& sql)> on_statement;

    // How many statements had exactly this text.
    std::size_t count(const std::string& sql) const;
    // The expanded texts that contain `part`.
    std::vector<std::string> containing(const std::string& part) const;

    static int trace(unsigned type, void* self, void* stmt, void* unused);

private:
    const TestKit& kit_;
    std::unique_ptr<ReadLock> read_;
    std::vector<std::string> texts_;
    bool inside_ = false;
};

// The feature page statement the analyses read with (list_features_after for a source without a box).
std::string analysis_page_sql(const TestKit& kit, const std::string& source);
// The page read of a job that reads only its features' properties (the summary).
std::string analysis_property_page_sql(const TestKit& kit, const std::string& source);

}  // namespace vuo::testing
