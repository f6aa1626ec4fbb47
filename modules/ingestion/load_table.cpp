// Table rows into features. The file is read twice and never held whole: a scan that types the columns and
// refuses a bad file before anything is written, then a pass that hands its rows to the feature store in
// batches. A replacing load removes the old rows only once every new one is in.
#include <cmath>
#include <future>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/jobs/ahead.h"
#include "kernel/jobs/job_context.h"
#include "modules/ingestion/load.h"

namespace vuo {

namespace {

Json first_error_field(const TableRead& read, const char* name) {
    if (!read.errors.is_array() || read.errors.empty() || !read.errors[0].is_object()) return nullptr;
    auto it = read.errors[0].find(name);
    return it == read.errors[0].end() ? Json(nullptr) : *it;
}

Result<void> check_rows_read(const TableRead& read) {
    const std::int64_t total = read.total_rows, skipped = read.skipped;
    if (total == 0) return invalid("The file has a header but no rows of data.");
    if (total < 2 * skipped) {
        Json message = first_error_field(read, "message");
        return invalid("Most rows could not be read (" + std::to_string(skipped) + " of " + std::to_string(total) +
                       "). The first problem is in row " + first_error_field(read, "row").dump() + ": " +
                       (message.is_string() ? message.get<std::string>() : std::string("unknown")) +
                       ". Check the column mapping and try again.");
    }
    return {};
}

const char* no_org_message() { return "This source does not belong to an organization."; }

Result<Document> prepare_table_source(const LoadRequest& request, const TableRead& read) {
    if (const auto* existing = std::get_if<Document>(&request.target)) {
        // Replace deletes nothing here: the old rows go only after the new ones are all stored.
        if (request.replace && !existing->org) return invalid(no_org_message());
        Json change = {{"status", "loading"}};
        if (doc_str(*existing, "kind") == "table" && read.geometry != "none") change["kind"] = "vector";
        return update_doc(request.context, "sources", existing->id, std::move(change));
    }
    Json spec = std::get<NewSourceSpec>(request.target).spec;
    if (!spec.contains("kind")) spec["kind"] = read.geometry != "none" ? "vector" : "table";
    spec["status"] = "loading";
    spec["format"] = file_format_name(read.format);
    if (std::int64_t level = file_sensitivity_level(request.file); level > 0) spec["sensitivity"] = level;
    return create_doc(request.context, "sources", std::move(spec));
}

struct BatchCounts {
    std::int64_t stored = 0;
    bool any_shape = false;
};

// Each batch is checked and written out as text on the reading thread while the one before it is stored:
// the reading half and the storing half take about as long, and one after the other each waited for the
// other. Batches are stored, and their progress reported, one after another in the file's order.
Result<void> insert_rows_in_batches(const LoadRequest& request, const Document& source, ByteSource& bytes,
                                    FileFormat format, const TableRead& scan, std::int64_t total,
                                    LoadOutcome& outcome, BatchCounts& counts) {
    if (!source.org) return invalid(no_org_message());
    Engine& engine = *request.context.engine;
    const Actor& actor = request.context.actor;
    const std::optional<std::string> creator = actor.system ? std::nullopt : actor.user_id;
    auto first_new = next_feature_seq(engine, source.id);
    if (!first_new) return first_new.error();
    const std::int64_t level = source_sensitivity(source.data);

    auto store = [&](const FeatureBatch& batch) -> Result<void> {
        auto stored = insert_feature_batch(engine, *source.org, creator, batch);
        if (!stored) return stored.error();
        counts.stored += *stored;
        outcome.stored = counts.stored;
        return set_job_progress(*request.job, 0.2 + 0.75 * static_cast<double>(counts.stored) / std::max<double>(total, 1),
                                "Loaded " + std::to_string(counts.stored) + " of " + std::to_string(total) + " rows");
    };
    std::future<Result<void>> storing;
    auto stored_before = [&]() -> Result<void> { return storing.valid() ? storing.get() : Result<void>{}; };
    auto batches = read_table_rows(bytes, format, request.options, scan, [&](std::vector<NewFeature>& rows) -> Result<void> {
        for (const auto& row : rows) counts.any_shape = counts.any_shape || row.geometry || row.written_geometry;
        FeatureBatch batch = prepare_feature_batch(source.id, level, rows);
        std::vector<NewFeature>().swap(rows);
        // A batch that failed (a cancelled job among them) stops the reading before another is stored.
        if (auto r = stored_before(); !r) return r;
        storing = run_ahead([&store, batch = std::move(batch)] { return store(batch); },
                            "could not store a batch of rows");
        return {};
    });
    // Always waited for: the helper uses what this call holds. Its failure came before any later one of the reading.
    if (auto r = stored_before(); !r) return r;
    if (!batches) return batches;
    if (request.replace) {
        auto removed = delete_source_features_before(engine, *source.org, source.id, *first_new);
        if (!removed) return removed.error();
    }
    return {};
}

// The merged schema: a column typed differently before and now becomes text; append keeps columns the
// new file lacks, replace starts afresh.
Json merged_schema(const Json& earlier, const Json& types, bool replace) {
    Json schema = !replace && earlier.is_object() ? earlier : Json::object();
    for (const auto& [column, type] : types.items()) {
        auto held = schema.find(column);
        schema[column] = held != schema.end() && *held != type ? Json("text") : type;
    }
    return schema;
}

Result<void> finish_table_source(const LoadRequest& request, const std::string& id, const TableRead& read,
                                 const BatchCounts& counts) {
    auto source = get_doc(request.context, "sources", id);
    if (!source) return source.error();
    const Json& data = source->data;
    Json meta = data.contains("meta") && data["meta"].is_object() ? data["meta"] : Json::object();
    meta.erase("error");
    meta.erase("failed_ingest");
    meta["last_ingest"] = {{"file", request.file.id}, {"at", now_text()}, {"rows", read.total_rows},
                           {"loaded", counts.stored}, {"skipped", read.skipped}};
    Json change = {{"status", "ready"},
                   {"format", file_format_name(read.format)},
                   {"schema", merged_schema(data.contains("schema") ? data["schema"] : Json(), read.types, request.replace)},
                   {"meta", std::move(meta)}};
    // The kind follows the rows actually stored: a new source without a kind, or a table that got shapes.
    const bool new_without_kind =
        std::holds_alternative<NewSourceSpec>(request.target) && !std::get<NewSourceSpec>(request.target).spec.contains("kind");
    const std::string kind = doc_str(*source, "kind").value_or("");
    if (new_without_kind) change["kind"] = counts.any_shape ? "vector" : "table";
    else if (kind == "table" && counts.any_shape) change["kind"] = "vector";
    auto changed = update_doc(request.context, "sources", id, std::move(change));
    if (!changed) return changed.error();
    return {};
}

}  // namespace

Result<Json> load_table_file(const LoadRequest& request, ByteSource& bytes, FileFormat format, LoadOutcome& outcome) {
    const double size = static_cast<double>(bytes.total_size().value_or(0));
    auto scan = scan_table(bytes, format, request.options, [&](std::uint64_t read, std::int64_t rows) -> Result<void> {
        double part = size > 0 ? std::min(1.0, static_cast<double>(read) / size) : 0.0;
        return set_job_progress(*request.job, 0.05 + 0.15 * part,
                                "Reading the file: " + std::to_string(rows) + " rows so far");
    });
    if (!scan) return scan.error();
    if (auto r = check_rows_read(*scan); !r) return r.error();
    const std::int64_t total = scan->total_rows - scan->skipped;
    outcome.total = total;
    if (auto r = set_job_progress(*request.job, 0.2, "Read " + std::to_string(total) + " rows"); !r) return r.error();

    auto source = prepare_table_source(request, *scan);
    if (!source) return source.error();
    outcome.source = source->id;

    BatchCounts counts;
    if (auto r = insert_rows_in_batches(request, *source, bytes, format, *scan, total, outcome, counts); !r)
        return r.error();
    if (auto r = finish_table_source(request, source->id, *scan, counts); !r) return r.error();
    note_file_details(request, Json{{"data_type", counts.any_shape ? "vector" : "table"}});

    emit_event(request.context, "ingestion.finished",
               Json{{"job", request.job->job.id}, {"loaded", counts.stored}, {"skipped", scan->skipped},
                    {"source", source->id}});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - request.started).count();
    return Json{{"errors", scan->errors},
                {"loaded", counts.stored},
                {"seconds", std::round(elapsed * 1000.0) / 1000.0},
                {"skipped", scan->skipped},
                {"source", source->id}};
}

}  // namespace vuo
