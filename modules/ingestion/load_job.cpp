// The runner of ingest.file and ingest.url: who the job acts for, where the file goes, its options, the
// file itself (downloaded first for ingest.url), the charge by size, and what a failure leaves behind.
#include <cstdio>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/ingestion/ingestion.h"
#include "modules/ingestion/load.h"

namespace vuo {

namespace {

// Runs one ingest job from its payload to its result, working in the context of the job's owner.
// The target and options are checked before a download starts, and the charge comes after it
// because the price follows the stored file's size. read_ingest_file then does the load and fills
// a LoadOutcome. On failure run_ingest refunds the charge and, if the outcome names a source,
// marks that source as failed with the number of rows kept, then returns the load's own error.
constexpr std::uint64_t kDownloadSeconds = 60;
// choose_target refuses any other key, so a misspelt one fails instead of being dropped. A key
// added here must also be copied there into the spec.
const char* const kNewSourceKeys[] = {"category", "description", "kind", "name"};

// Returns a reference into the payload, or to one shared null when the member or the object is
// missing, so the payload must outlive the result.
const Json& payload_arg(const Json& payload, const char* name) {
    static const Json kNull;
    if (!payload.is_object()) return kNull;
    auto it = payload.find(name);
    return it == payload.end() ? kNull : *it;
}

// A value of another type reads as empty text, the same as a missing one.
std::string text_arg(const Json& payload, const char* name) {
    const Json& v = payload_arg(payload, name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

Result<LoadTarget> choose_target(const Context& ctx, const Json& payload) {
    const Json& source = payload_arg(payload, "source");
    const Json& fresh = payload_arg(payload, "new_source");
    const bool has_source = source.is_string();
    const bool has_new = !fresh.is_null();
    // Equal flags mean both were given or neither was. A source that is not text counts as not
    // given, while any new_source except null counts as given.
    if (has_source == has_new) return invalid("Give either an existing source or the details of a new one, but not both.");
    if (has_source) {
        auto doc = get_doc(ctx, "sources", source.get<std::string>());
        if (!doc) return doc.error();
        return LoadTarget(std::move(*doc));
    }
    if (!fresh.is_object()) return invalid("The new source must be an object with at least a name.");
    for (const auto& [key, value] : fresh.items()) {
        bool known = false;
        for (const char* k : kNewSourceKeys) known = known || key == k;
        if (!known)
            return invalid("A new source can say: name, kind, category, description. \"" + key +
                           "\" is not one of them.");
    }
    auto name = fresh.find("name");
    if (name == fresh.end() || !name->is_string() || is_blank(name->get_ref<const std::string&>()))
        return invalid("Give the new source a name.");
    NewSourceSpec spec;
    // The blank check above ensures that something is left after trimming.
    spec.spec["name"] = std::string(trim_white(name->get_ref<const std::string&>()));
    // Nulls are left out, so a null member is the same as one that was not sent.
    for (const char* key : {"kind", "category", "description"})
        if (auto it = fresh.find(key); it != fresh.end() && !it->is_null()) spec.spec[key] = *it;
    return LoadTarget(std::move(spec));
}

// The size in MiB as a fraction; 0 without a whole-number size.
double size_in_mib(const Document& file) {
    auto size = doc_int(file, "size");
    // Dividing as double keeps the fraction: 1572864 bytes give 1.5, where whole-number division
    // would give 1.
    return size ? static_cast<double>(*size) / 1048576.0 : 0.0;
}

}  // namespace

// Anything but text gives no format, which leaves the choice to the detection in read_ingest_file.
std::optional<FileFormat> format_from_name(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return parse_file_format(value.get_ref<const std::string&>());
}

void mark_source_failed(const Context& ctx, const std::string& source, const std::string& message,
                        const Json& failed_ingest) {
    auto doc = get_doc(ctx, "sources", source);
    if (!doc) {
        std::fprintf(stderr, "could not mark source %s as failed: %s\n", source.c_str(), doc.error().message.c_str());
        return;
    }
    // The update below sends a complete meta, so it starts from the one the source holds;
    // otherwise its other entries would be lost.
    Json meta = Json::object();
    if (auto it = doc->data.find("meta"); it != doc->data.end() && it->is_object()) meta = *it;
    // Both entries stay until a later load succeeds; finish_raster_source erases them for rasters.
    meta["error"] = message;
    meta["failed_ingest"] = failed_ingest;
    auto changed = update_doc(ctx, "sources", source, Json{{"status", "error"}, {"meta", std::move(meta)}});
    if (!changed)
        std::fprintf(stderr, "could not mark source %s as failed: %s\n", source.c_str(), changed.error().message.c_str());
}

Result<Json> run_ingest(JobContext& job, bool download) {
    const auto started = std::chrono::steady_clock::now();
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    // Checked before anything is downloaded, charged or written.
    if (auto r = require_permission(*owner, "sources:write"); !r) return r.error();
    const Json& payload = payload_arg(job.job.data, "payload");

    // A bad target or bad options end the job here, before the download and the charge, so there
    // is nothing to refund.
    auto target = choose_target(*owner, payload);
    if (!target) return target.error();
    auto options = read_import_options(*owner, payload);
    if (!options) return options.error();

    Result<Document> file = download ? fetch_to_stored_file(*owner, text_arg(payload, "url"), kDownloadSeconds)
                                     : get_doc(*owner, "files", text_arg(payload, "file"));
    if (!file) return file.error();

    const std::string name = doc_str(*file, "name").value_or("file");
    auto charged = charge_credits(*owner, "ingest.file", size_in_mib(*file), "Load " + name, job.job.id);
    if (!charged) return charged.error();

    LoadRequest request;
    // Copied, not moved, because the failure branch below still needs the file's id.
    request.file = *file;
    request.target = std::move(*target);
    request.options = std::move(*options);
    request.started = started;
    request.job = &job;
    request.context = *owner;
    // Any other mode, or none, leaves the earlier rows' replacement off.
    request.replace = text_arg(payload, "mode") == "replace";
    request.format = format_from_name(payload_arg(payload, "format"));

    LoadOutcome outcome;
    auto result = read_ingest_file(request, outcome);
    if (result) return result;

    const Error& failure = result.error();
    // A refund that fails is only logged, so the caller still gets the reason the load failed.
    if (auto refunded = refund_credits(*owner, *charged, "Refund for " + name + ": the file could not be loaded",
                                       job.job.id);
        !refunded)
        write_job_log(job, "could not refund the credits: " + refunded.error().message);
    // The slot is empty when the load failed before a source was settled, for example on a refused
    // target; then there is no source to mark.
    if (outcome.source) {
        mark_source_failed(*owner, *outcome.source, failure.message,
                           Json{{"at", now_text()}, {"file", file->id}, {"job", job.job.id}, {"kept", outcome.stored}});
        // With 200 rows stored of a total of 500, the log says "Kept 200 of 500 rows of this load
        // in the source."
        std::string line = "Kept " + std::to_string(outcome.stored) + " of " + std::to_string(outcome.total) +
                           " rows of this load in the source.";
        if (request.replace) line += " Its earlier rows were not removed.";
        write_job_log(job, line);
    }
    return failure;
}

}  // namespace vuo
