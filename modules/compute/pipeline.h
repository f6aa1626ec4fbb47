#pragma once
// The road every analysis job shares: the owner's sources loaded and checked, the input limit, the price
// debited and given back on failure, the features read page by page with progress, and the new source.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/features/feature_parts.h"
#include "kernel/features/feature_store.h"
#include "kernel/json.h"

namespace vuo {

inline constexpr std::uint64_t kMaxAnalysisFeatures = 200000;
inline constexpr std::uint64_t kAnalysisPage = 5000;
inline constexpr std::size_t kOutputNameChars = 200;

struct AnalyticsSource {
    Document doc;
    std::uint64_t count = 0;
};

// The source as the owner may read it, of kind "vector" or "table", with its stored feature count.
Result<AnalyticsSource> load_analytics_source(const Context& ctx, const std::string& source_id);

// The opening every analysis runner shares: the owner's Context, the payload (an object, empty when
// missing), the sources named by `source_args` loaded in that order, and their summed count held to the
// input limit. Nothing is charged yet.
struct AnalysisStart {
    Context ctx;
    Json args;
    std::vector<AnalyticsSource> sources;
    std::uint64_t total = 0;
};
Result<AnalysisStart> start_analysis(const JobContext& job, std::initializer_list<const char*> source_args);

// invalid "The input has <count> features, but one analysis can read at most 200000. ..." above the limit.
Result<void> check_analysis_input(std::uint64_t count);

// A trimmed text argument; missing, not a text or blank gives none.
std::optional<std::string> analysis_text_arg(const Json& args, const char* name);

// `output_name` when given, else "<source name or Source> - <label>".
std::string analytics_output_name(const Json& args, const Document& source, const std::string& label);

// The job's "title" when it is a text, else "Analysis".
std::string analysis_title(const JobContext& job);

// Debits the price of "analytics.run" for count / 1000 units under the job's id; the amount, 0 when free.
Result<double> charge_analysis(const Context& ctx, const JobContext& job, std::uint64_t count);
// Gives a debited amount back and writes the outcome into the job's log; never fails its caller.
void refund_analysis(const Context& ctx, const JobContext& job, double amount);

// Reads the source in pages of 5000 until a page comes back empty, handing each page over and then writing
// "Reading <name>: <read> of <total> features" at from + (to - from) x the share read. `read_before` counts
// what the job already read of its other inputs: a page that would take the job's total above the input
// limit fails with the limit message, so a source that grows while it is read cannot run past it.
// Answers the number read from this source.
using FeaturePage = std::function<Result<void>(std::vector<Document>& page)>;
Result<std::uint64_t> read_feature_pages(const JobContext& job, const Document& source, std::uint64_t total,
                                         double from, double to, std::uint64_t read_before, const FeaturePage& page);

// read_feature_pages for analyses that need only some parts of each feature: each comes as the texts its
// properties (and with_shape its fid, label and geometry) are stored as, and none of the rest of it is built
// as a value.
using FeatureTextPage = std::function<Result<void>(std::vector<FeatureTexts>& page)>;
Result<std::uint64_t> read_feature_text_pages(const JobContext& job, const Document& source, std::uint64_t total,
                                              double from, double to, std::uint64_t read_before, bool with_shape,
                                              const FeatureTextPage& page);

// What a reader of stored texts answers for a text that is not JSON.
Error unreadable_stored_feature();

// The feature feature_from_geojson makes of the same stored feature read as a record, without extras, its
// geometry handed over as the text it is stored as (moved out of `texts`). `geometry` receives the geometry
// as a value (null when it has none) for the caller's own measures.
Result<NewFeature> stored_feature_copy(FeatureTexts& texts, Json& geometry);

// Every feature of the source in stored order (read_feature_pages keeping them all).
Result<std::vector<FeatureRecord>> read_analytics_features(const JobContext& job, const Document& source,
                                                           std::uint64_t total, double from, double to,
                                                           std::uint64_t read_before = 0);

// A Feature's properties (an object, else empty) with the extras put over them, its geometry unless null,
// and its text "fid" and "label".
NewFeature feature_from_geojson(const Json& feature, std::vector<std::pair<std::string, Json>> extra);
// The same, taking the properties and geometry out of a Feature that is not needed any more.
NewFeature feature_from_geojson(Json&& feature, std::vector<std::pair<std::string, Json>> extra);

// A read feature as the Feature object feature_from_geojson takes; its properties and geometry move out.
Json record_feature_json(FeatureRecord& record);

// The largest sensitivity among the inputs: an analysis never copies features to more readers.
std::int64_t inputs_sensitivity(const std::vector<const Document*>& sources);

// A new "ready" source holding exactly these features ("vector" when one has a geometry, else "table"),
// named with the first 200 characters, at the given sensitivity; its id. On failure no source remains.
Result<std::string> create_output_source(const Context& ctx, const std::string& name,
                                         const std::vector<NewFeature>& features, std::int64_t sensitivity);

// What a failure after the charge goes through: the refund first, then the failure itself.
template <class T>
Result<T> refunded_on_failure(const Context& ctx, const JobContext& job, double amount, Result<T> result) {
    if (!result) refund_analysis(ctx, job, amount);
    return result;
}

}  // namespace vuo
