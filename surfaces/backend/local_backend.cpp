/*
 * Carries out the backend operations inside this process by passing each one to the engine's
 * functions with the Context kept in ctx_. Most methods are a single call; get, create and update
 * first obtain a document, or return its error, and then render it with doc_json. upload and
 * download move bytes in pieces between the caller's callbacks and the file store, so neither
 * method gathers a whole file in memory, and both end with the file's document.
 */
#include "surfaces/backend/local_backend.h"

#include <string_view>
#include <vector>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/threads.h"
#include "kernel/ops/ops.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/catalog.h"
#include "kernel/registry/commands.h"

namespace vuo {

namespace {
constexpr std::size_t kUploadBuffer = 1 << 20;
// Small enough for an array on the stack; the larger upload buffer is a vector on the heap.
constexpr std::size_t kDownloadPiece = 8192;
}  // namespace

LocalBackend::LocalBackend(Context ctx) : ctx_(std::move(ctx)) {}

LocalBackend::~LocalBackend() {
    // Runs while ctx_ still exists, because members are destroyed only after this body.
    if (ctx_.engine) stop_job_threads(*ctx_.engine);
}

// Needs a Context that holds an engine, as do meta and the direct path of catalog_entry.
std::string LocalBackend::connection() const { return "this computer (" + ctx_.engine->config.data.string() + ")"; }

Result<Json> LocalBackend::whoami() const { return execute_command(ctx_, "auth.whoami", Json::object()); }

Result<Json> LocalBackend::meta() const { return catalog_json(ctx_.engine->registry, ctx_); }

// A one-shot command needs one resource's or command's fields; describing the whole catalogue for them took
// a third of a local `vuo list`.
Result<std::optional<Json>> LocalBackend::catalog_entry(const std::string& section, const std::string& name) const {
    // Other sections take the base class's search, which goes through meta() and so builds the
    // whole catalogue.
    if (section != "resources" && section != "commands") return Backend::catalog_entry(section, name);
    // The vuo:: prefix is needed because inside the class the plain name means this method, which
    // hides the free function.
    return vuo::catalog_entry(ctx_.engine->registry, ctx_, section, name);
}

Result<Json> LocalBackend::overview() const { return ops_overview(ctx_); }

Result<std::string> LocalBackend::catalog() const { return catalog_text(ctx_); }

Result<Json> LocalBackend::describe(const std::string& name) const { return ops_describe(ctx_, name); }

Result<Json> LocalBackend::list(const std::string& resource, const Query& params) const {
    return ops_list(ctx_, resource, params);
}

Result<Json> LocalBackend::get(const std::string& resource, const std::string& id) const {
    auto doc = get_doc(ctx_, resource, id);
    if (!doc) return doc.error();
    return doc_json(ctx_, resource, *doc);
}

Result<Json> LocalBackend::create(const std::string& resource, Json body) const {
    auto doc = create_doc(ctx_, resource, std::move(body));
    if (!doc) return doc.error();
    return doc_json(ctx_, resource, *doc);
}

Result<Json> LocalBackend::update(const std::string& resource, const std::string& id, Json changes) const {
    auto doc = update_doc(ctx_, resource, id, std::move(changes));
    if (!doc) return doc.error();
    return doc_json(ctx_, resource, *doc);
}

Result<Json> LocalBackend::delete_(const std::string& resource, const std::string& id) const {
    return ops_delete(ctx_, resource, id);
}

Result<Json> LocalBackend::action(const std::string& resource, const std::string& id, const std::string& action,
                                  Json args) const {
    return run_action(ctx_, resource, id, action, std::move(args));
}

Result<Json> LocalBackend::run(const std::string& command, Json args) const {
    return execute_command(ctx_, command, args);
}

Result<Json> LocalBackend::search(const std::string& text, std::size_t limit) const {
    return ops_search(ctx_, text, limit);
}

Result<Json> LocalBackend::upload(const std::string& name, const std::string& content_type,
                                  const std::optional<std::string>& folder, ByteSource reader) const {
    auto writer = begin_file_write(ctx_);
    if (!writer) return writer.error();
    // One buffer for the whole file; each chunk is exactly what one read gave.
    std::vector<char> buffer(kUploadBuffer, '\0');
    // If the reader fills the buffer whenever it can, a file of 2,500,000 bytes arrives as
    // 1,048,576, 1,048,576 and 402,848 bytes, and then 0 ends the loop.
    while (true) {
        auto got = reader(buffer.data(), buffer.size());
        if (!got) {
            // Once begun, a write is given up exactly once: to discard_file_write when reading or
            // writing a chunk fails, otherwise to finish_file_write.
            discard_file_write(std::move(*writer));
            return invalid("could not read the file: " + got.error().message);
        }
        // An empty source stops here on its first read, and the file is then finished without any
        // chunk.
        if (*got == 0) break;
        auto wrote = write_file_chunk(*writer, std::string_view(buffer.data(), *got));
        if (!wrote) {
            discard_file_write(std::move(*writer));
            return wrote.error();
        }
    }
    Json extra = Json::object();
    // Without a folder the member is left out, not set to null.
    if (folder) extra["folder"] = *folder;
    auto stored = finish_file_write(std::move(*writer), name, content_type, "upload", extra);
    if (!stored) return stored.error();
    return doc_json(ctx_, "files", *stored);
}

Result<Json> LocalBackend::download(const std::string& id, const ByteSink& writer) const {
    auto opened = open_stored_file(ctx_, id);
    if (!opened) return opened.error();
    char buffer[kDownloadPiece];
    while (true) {
        // BlobReader repeats interrupted reads and reports other failures through io_error.
        auto got = opened->blob.read(buffer, sizeof buffer);
        if (!got) return got.error();
        if (*got == 0) break;
        auto put = writer(std::string_view(buffer, *got));
        // Pieces handed over earlier are not taken back, so after an error here or in a read the
        // receiver may already hold the beginning of the file.
        if (!put) return internal_error("could not write the downloaded bytes: " + put.error().message);
    }
    // Uses the document that came with the opened file, so it is not looked up a second time.
    return doc_json(ctx_, "files", opened->file);
}

}  // namespace vuo
