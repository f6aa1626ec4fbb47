/*
 * Turns a job's payload into loaded, counted sources, streams their features in pages and writes
 * the resulting features as a new source. start_analysis builds the context and the summed count
 * that charge_analysis prices, and the readers take that count for their progress. Both readers
 * run through page_loop and differ in the list call and in how the cursor is built. Failures come
 * back as Result values from the first step that fails. No reader gives credits back, so after a
 * charge the caller has to route a failure through refund_analysis or refunded_on_failure.
 */
#include "modules/compute/pipeline.h"

#include <algorithm>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/result_source.h"
#include "kernel/features/stored_json.h"
#include "kernel/geom/geometry.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "kernel/wkt/wkt.h"

namespace vuo {

namespace {

// The count can be less than the real size of the input: page_loop passes what was read up to and
// including the refused page. With 199000 already read, a page of 5000 reports 204000.
Error input_limit_error(std::uint64_t count) {
    return invalid("The input has " + std::to_string(count) + " features, but one analysis can read at most " +
                   std::to_string(kMaxAnalysisFeatures) + ". Clip it to a smaller area first.");
}

std::string progress_name(const Document& source) {
    if (auto name = doc_str(source, "name")) return *name;
    return "the source";
}

}  // namespace

Result<AnalyticsSource> load_analytics_source(const Context& ctx, const std::string& source_id) {
    auto doc = get_doc(ctx, "sources", source_id);
    if (!doc) return doc.error();
    auto kind = doc_str(*doc, "kind");
    // A missing kind is refused here too, because an empty optional compares unequal to both
    // texts.
    if (kind != "table" && kind != "vector")
        return invalid("This source holds no features to analyse. Pick a source of kind vector or table.");
    // The count below is made per organization, so a document without one cannot be counted and is
    // answered as if it did not exist.
    if (!doc->org) return not_found("source not found");
    auto count = count_features(*ctx.engine, *doc->org, doc->id, std::nullopt);
    if (!count) return count.error();
    // The floor at 0 has to come before the cast, since a negative count would wrap to a huge
    // unsigned number and trip the input limit.
    return AnalyticsSource{std::move(*doc), static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0))};
}

Result<AnalysisStart> start_analysis(const JobContext& job, std::initializer_list<const char*> source_args) {
    auto ctx = job_owner_context(job);
    if (!ctx) return ctx.error();
    AnalysisStart start{std::move(*ctx), doc_value(job.job, "payload").value_or(Json::object()), {}, 0};
    // The default above covers just a missing payload. One that is present but is a list or a text
    // is replaced here, so runners can look up members of args without checking its type.
    if (!start.args.is_object()) start.args = Json::object();
    for (const char* name : source_args) {
        // A missing or blank argument goes on as an empty id and gets no message of its own here.
        // A source named by two arguments is loaded twice and its features count twice.
        auto source = load_analytics_source(start.ctx, analysis_text_arg(start.args, name).value_or(""));
        if (!source) return source.error();
        start.total += source->count;
        start.sources.push_back(std::move(*source));
    }
    // The limit holds for the sum: two sources of 120000 features would each pass alone, but
    // together they make 240000 and are refused.
    if (auto r = check_analysis_input(start.total); !r) return r.error();
    return start;
}

Result<void> check_analysis_input(std::uint64_t count) {
    // Exactly 200000 features still pass; 200001 do not.
    if (count > kMaxAnalysisFeatures) return input_limit_error(count);
    return {};
}

std::optional<std::string> analysis_text_arg(const Json& args, const char* name) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    // The trimmed view points into the text held by args, so the result is copied into its own
    // string and may outlive args.
    std::string_view text = trim_white(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string analytics_output_name(const Json& args, const Document& source, const std::string& label) {
    if (auto name = analysis_text_arg(args, "output_name")) return *name;
    return doc_str(source, "name").value_or("Source") + " - " + label;
}

std::string analysis_title(const JobContext& job) { return doc_str(job.job, "title").value_or("Analysis"); }

Result<double> charge_analysis(const Context& ctx, const JobContext& job, std::uint64_t count) {
    // The division is done in floating point, so 2500 features are charged as 2.5 units and not
    // cut down to 2. The job's id goes with the charge and again with the refund.
    return charge_credits(ctx, "analytics.run", static_cast<double>(count) / 1000.0, analysis_title(job), job.job.id);
}

void refund_analysis(const Context& ctx, const JobContext& job, double amount) {
    // Written as a negated comparison so that NaN returns here as well as zero and negative
    // amounts. A free run thus leaves no refund line in the log.
    if (!(amount > 0.0)) return;
    // A refund that fails is logged and not returned, because the caller is already on its way out
    // with the failure that caused it.
    auto refunded = refund_credits(ctx, amount, "Refund: " + analysis_title(job) + " did not finish", job.job.id);
    if (refunded) {
        write_job_log(job, wkt_number(amount) + " credits were given back because the job did not finish.");
    } else {
        write_job_log(job, "The credits could not be given back: " + refunded.error().message);
    }
}

namespace {

// The page loop both readers share; `list` reads the page after a cursor and `last` gives the cursor of a
// page's last feature.
template <class Page, class List, class Last>
Result<std::uint64_t> page_loop(const JobContext& job, const Document& source, std::uint64_t total, double from,
                                double to, std::uint64_t read_before, List&& list, Last&& last,
                                const std::function<Result<void>(Page&)>& page) {
    const std::string name = progress_name(source);
    std::uint64_t read = 0;
    // Each page seeks on from the last feature read: a growing offset would step over every earlier feature
    // again, and a feature deleted meanwhile would shift the next page past one not yet read.
    std::optional<FeatureCursor> after;
    // An empty page is the one normal way out; a short page does not end the loop. For 12000
    // features the list is read four times: 5000, 5000, 2000 and none.
    while (true) {
        Result<Page> docs = list(after);
        if (!docs) return docs.error();
        if (docs->empty()) return read;
        // Tested before the page is handed over, so the callback gets no feature from a page that
        // breaks the limit.
        if (read_before + read + docs->size() > kMaxAnalysisFeatures)
            return input_limit_error(read_before + read + docs->size());
        read += docs->size();
        // The cursor must be taken before the callback runs: the callback gets the page as a
        // mutable reference and may move the contents out of its last feature.
        after = last(docs->back());
        if (auto r = page(*docs); !r) return r.error();
        // The total was counted earlier and may be out of date. Raising it to at least 1 avoids a
        // division by zero, and the cap at 1.0 keeps progress from passing `to` when the source
        // has grown. With from 10, to 60 and 5000 of 20000 read, the share is 0.25 and the
        // progress 22.5.
        double share = std::min(static_cast<double>(read) / static_cast<double>(std::max<std::uint64_t>(total, 1)), 1.0);
        auto progress = set_job_progress(job, from + (to - from) * share,
                                         "Reading " + name + ": " + std::to_string(read) + " of " +
                                             std::to_string(total) + " features");
        // A progress update that fails ends the read with its error, although the callback has
        // already worked through this page.
        if (!progress) return progress.error();
    }
}

}  // namespace

Result<std::uint64_t> read_feature_pages(const JobContext& job, const Document& source, std::uint64_t total,
                                         double from, double to, std::uint64_t read_before, const FeaturePage& page) {
    if (!source.org) return not_found("source not found");
    return page_loop<std::vector<Document>>(
        job, source, total, from, to, read_before,
        [&](const std::optional<FeatureCursor>& after) {
            return list_features_after(*job.ctx.engine, *source.org, source.id, std::nullopt, after, kAnalysisPage);
        },
        [](const Document& doc) { return FeatureCursor{doc_int(doc, "seq").value_or(0), doc.id}; }, page);
}

Result<std::uint64_t> read_feature_text_pages(const JobContext& job, const Document& source, std::uint64_t total,
                                              double from, double to, std::uint64_t read_before, bool with_shape,
                                              const FeatureTextPage& page) {
    if (!source.org) return not_found("source not found");
    return page_loop<std::vector<FeatureTexts>>(
        job, source, total, from, to, read_before,
        [&](const std::optional<FeatureCursor>& after) {
            return list_feature_texts_after(*job.ctx.engine, *source.org, source.id, after, kAnalysisPage, with_shape);
        },
        [](const FeatureTexts& f) { return FeatureCursor{f.seq, f.id}; }, page);
}

Result<std::vector<FeatureRecord>> read_analytics_features(const JobContext& job, const Document& source,
                                                           std::uint64_t total, double from, double to,
                                                           std::uint64_t read_before) {
    std::vector<FeatureRecord> records;
    // The total is the caller's figure, so the reservation is capped at the limit; the loop would
    // refuse to read more than that anyway.
    records.reserve(std::min(total, kMaxAnalysisFeatures));
    auto read = read_feature_pages(job, source, total, from, to, read_before, [&](std::vector<Document>& page) {
        for (Document& doc : page) records.push_back(take_feature_record(doc));
        return Result<void>();
    });
    if (!read) return read.error();
    return records;
}

namespace {

// One body for both: a Feature the caller hands over gives up its properties and geometry instead of copying.
template <class J>
NewFeature feature_parts(J&& feature, std::vector<std::pair<std::string, Json>>& extra) {
    NewFeature out;
    if (feature.is_object()) {
        // The cast copies or moves depending on J: it is const Json& for the const overload, which
        // copies, and Json for the rvalue overload, which moves. Anything but an object is passed
        // over and leaves the default properties.
        if (auto it = feature.find("properties"); it != feature.end() && it->is_object())
            out.properties = static_cast<J&&>(*it);
        if (auto it = feature.find("geometry"); it != feature.end() && !it->is_null())
            out.geometry = static_cast<J&&>(*it);
        if (auto it = feature.find("fid"); it != feature.end() && it->is_string()) out.fid = it->template get<std::string>();
        if (auto it = feature.find("label"); it != feature.end() && it->is_string())
            out.label = it->template get<std::string>();
    }
    // Extras are applied even when the feature is not an object, and if two extras share a key the
    // later one wins.
    for (auto& [key, value] : extra) out.properties[key] = std::move(value);
    return out;
}

}  // namespace

NewFeature feature_from_geojson(const Json& feature, std::vector<std::pair<std::string, Json>> extra) {
    return feature_parts(feature, extra);
}

NewFeature feature_from_geojson(Json&& feature, std::vector<std::pair<std::string, Json>> extra) {
    // The parameter has a name and is therefore an lvalue; without std::move the template would
    // deduce Json& and copy the properties and geometry.
    return feature_parts(std::move(feature), extra);
}

namespace {

// A stored text member that must be a text to count (fid, label).
Result<std::optional<std::string>> stored_text(const std::optional<std::string>& json) {
    // Absence and a wrong type are not errors: a stored "A7" in quotes gives A7, while a stored 42
    // gives none. Text that cannot be parsed fails the whole feature.
    if (!json) return std::optional<std::string>();
    auto value = parse_stored_json(*json);
    if (!value) return unreadable_stored_feature();
    if (!value->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
}

}  // namespace

Error unreadable_stored_feature() { return internal_error("a stored feature holds JSON that cannot be read"); }

Result<NewFeature> stored_feature_copy(FeatureTexts& texts, Json& geometry) {
    NewFeature out;
    // Cleared first so that a caller reusing one variable in a loop does not see the previous
    // feature's geometry, whether this one has none or fails early.
    geometry = Json();
    if (texts.properties) {
        auto properties = parse_stored_json(*texts.properties);
        if (!properties) return unreadable_stored_feature();
        // Properties of another type are dropped without an error, just as feature_parts does,
        // which keeps the two ways of copying a feature in agreement.
        if (properties->is_object()) out.properties = std::move(*properties);
    }
    auto fid = stored_text(texts.fid);
    if (!fid) return fid.error();
    out.fid = std::move(*fid);
    auto label = stored_text(texts.label);
    if (!label) return label.error();
    out.label = std::move(*label);
    if (texts.geometry) {
        auto parsed = parse_stored_json(*texts.geometry);
        if (!parsed) return unreadable_stored_feature();
        geometry = std::move(*parsed);
    }
    // The text is moved out after it has been parsed and found not to be null. A stored JSON null
    // leaves written_geometry unset.
    if (!geometry.is_null()) {
        // The store wrote this text from the same value and checked it then; the extent is the one it would
        // work out from the value again.
        WrittenGeometry written{std::move(*texts.geometry), std::nullopt, 0};
        const std::vector<Position> positions = all_positions(geometry);
        written.positions = positions.size();
        // A geometry without positions keeps its text and a position count of 0, but gets no
        // extent.
        if (!positions.empty()) {
            // The box is ordered min x, min y, max x, max y and starts at the first position, so
            // no artificial start value can end up in it. Positions (3, 5) and (1, 8) give 1, 5,
            // 3, 8.
            FeatureBox box{positions[0].x, positions[0].y, positions[0].x, positions[0].y};
            for (const Position& p : positions) {
                box[0] = std::min(box[0], p.x);
                box[1] = std::min(box[1], p.y);
                box[2] = std::max(box[2], p.x);
                box[3] = std::max(box[3], p.y);
            }
            written.extent = box;
        }
        out.written_geometry = std::move(written);
    }
    return out;
}

Json record_feature_json(FeatureRecord& record) {
    Json f = Json::object();
    f["properties"] = std::move(record.properties);
    f["geometry"] = std::move(record.geometry);
    // The fid and label are copied, so they can still be read from the record afterwards. An
    // absent one gets no key, while an absent geometry may appear as null, which feature_parts
    // skips.
    if (record.fid) f["fid"] = *record.fid;
    if (record.label) f["label"] = *record.label;
    return f;
}

std::int64_t inputs_sensitivity(const std::vector<const Document*>& sources) {
    // Starting at 0 makes an empty list answer 0. The pointers are dereferenced unchecked, so none
    // may be null.
    std::int64_t level = 0;
    for (const Document* source : sources) level = std::max(level, source_sensitivity(source->data));
    return level;
}

Result<std::string> create_output_source(const Context& ctx, const std::string& name,
                                         const std::vector<NewFeature>& features, std::int64_t sensitivity) {
    // The output belongs to the organization of the acting context, not to that of an input
    // source.
    if (!ctx.actor.org_id) return invalid("this needs an organization");
    // The name is cut by code points and not by bytes, so a character of several bytes is not
    // split.
    auto source = save_result_source(ctx, *ctx.actor.org_id, first_code_points(name, kOutputNameChars), "",
                                     sensitivity, features);
    if (!source) return source.error();
    return source->id;
}

}  // namespace vuo
