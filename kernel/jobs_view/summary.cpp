/*
 * Writes the summary stored with a new job: its group and short copies of the model, picture,
 * source, file and user it refers to. note_job_details takes the ids of the first four from the
 * payload and fetches their documents through load_related_doc, which drops those of another
 * organisation. A document that cannot be loaded leaves its entry out instead of failing the
 * creation.
 */
#include "kernel/jobs_view/jobs_view.h"

#include <cmath>
#include <limits>

#include "kernel/engine/engine.h"

namespace vuo {

namespace {

Json text_or_null(const Document& doc, const char* name) {
    auto v = doc_str(doc, name);
    return v ? Json(*v) : Json(nullptr);
}

// A whole number that fits a signed 64-bit integer, else null.
Json whole_or_null(const Document& doc, const char* name) {
    auto it = doc.data.find(name);
    if (it == doc.data.end()) return nullptr;
    // Tested first because is_number_integer is also true for unsigned values, and a large one
    // would not keep its value when read as signed: 9223372036854775808 gives null here.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // 3.0 is kept as 3 and 3.5 gives null. The range is checked before the cast, which is
    // undefined for a value that does not fit.
    if (it->is_number_float()) {
        double d = it->get<double>();
        // 2^63 itself does not fit, so the upper bound is strict.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return nullptr;
}

// A non-empty text member of the payload.
std::optional<std::string> payload_id(const Json& payload, const char* name) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    std::string id = it->get<std::string>();
    if (id.empty()) return std::nullopt;
    return id;
}

// The id may name a file or a source, and a file wins. For a source, the file it names supplies
// file and mime; if that file cannot be loaded, both stay null while the source's id and name are
// kept.
std::optional<Json> picture_summary(Engine& engine, const std::string& id, const std::optional<std::string>& org) {
    if (auto file = load_related_doc(engine, "files", id, org))
        return Json{{"id", file->id}, {"name", text_or_null(*file, "name")}, {"file", file->id},
                    {"mime", text_or_null(*file, "mime")}};
    auto source = load_related_doc(engine, "sources", id, org);
    if (!source) return std::nullopt;
    Json out{{"id", source->id}, {"name", text_or_null(*source, "name")}, {"file", nullptr}, {"mime", nullptr}};
    if (auto file_id = doc_str(*source, "file")) {
        if (auto file = load_related_doc(engine, "files", *file_id, org)) {
            out["file"] = file->id;
            out["mime"] = text_or_null(*file, "mime");
        }
    }
    return out;
}

}  // namespace

std::optional<Document> load_related_doc(Engine& engine, const std::string& kind, const std::string& id,
                                         const std::optional<std::string>& job_org) {
    auto doc = load_doc(engine, kind, id);
    // A failed read and a missing document look the same to callers.
    if (!doc || !*doc) return std::nullopt;
    // A document without an organisation is open to every job; one that has an organisation needs
    // the same on the job, so a job without one gets none.
    if ((*doc)->org && (*doc)->org != job_org) return std::nullopt;
    return std::move(**doc);
}

Result<void> note_job_details(const Context& ctx, NewDoc& job) {
    Engine& engine = *ctx.engine;
    if (!job.data.is_object()) return {};
    std::string kind;
    if (auto it = job.data.find("kind"); it != job.data.end() && it->is_string()) kind = *it;
    Json payload = job.data.contains("payload") ? job.data["payload"] : Json(nullptr);
    auto group = job_group(kind);

    Json summary = Json::object();
    summary["group"] = group ? Json(*group) : Json(nullptr);

    if (auto id = payload_id(payload, "model")) {
        if (auto model = load_related_doc(engine, "models", *id, job.org)) {
            // The version stays null for these two kinds, even when the model has one.
            bool training = kind == "model.train" || kind == "pixel.train";
            summary["model"] = Json{{"id", model->id},
                                    {"name", text_or_null(*model, "name")},
                                    {"version", training ? Json(nullptr) : whole_or_null(*model, "version")}};
        }
    }

    // A "file" id stands for the picture only in inference jobs that give no "picture" id; in
    // ingest jobs it fills summary["file"] below.
    auto picture = payload_id(payload, "picture");
    if (!picture && group == "inference") picture = payload_id(payload, "file");
    if (picture)
        if (auto p = picture_summary(engine, *picture, job.org)) summary["picture"] = std::move(*p);

    if (auto id = payload_id(payload, "source"))
        if (auto source = load_related_doc(engine, "sources", *id, job.org))
            summary["source"] = Json{{"id", source->id}, {"name", text_or_null(*source, "name")}};

    if (kind.rfind("ingest.", 0) == 0) {
        if (auto id = payload_id(payload, "file")) {
            if (auto file = load_related_doc(engine, "files", *id, job.org))
                summary["file"] = Json{{"id", file->id},
                                       {"name", text_or_null(*file, "name")},
                                       {"size", whole_or_null(*file, "size")},
                                       {"mime", text_or_null(*file, "mime")}};
        }
    }

    if (ctx.actor.user_id) {
        // Loaded without the organisation check used above. A user without a name is shown by
        // email, and without a user document there is no "by".
        auto user = load_doc(engine, "users", *ctx.actor.user_id);
        if (user && *user) {
            Json name = text_or_null(**user, "name");
            if (name.is_null()) name = text_or_null(**user, "email");
            summary["by"] = Json{{"id", (*user)->id}, {"name", name}};
        }
    }

    // Replaces any summary already in the data.
    job.data["summary"] = std::move(summary);
    return {};
}

}  // namespace vuo
