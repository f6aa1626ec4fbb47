/*
 * Moves files over HTTP: a whole file in one request, a file in numbered parts that is later
 * completed or aborted, and downloads by id or by link. The handlers pick what they need out of
 * the request (query, JSON, path parameters, bearer token) and return work that resolves the actor
 * and calls the engine. The two that stream a body go one step further: their work opens a writer
 * and returns an UploadStart, whose write step later drains an UploadChannel into that writer. A
 * writer has one owner at a time and is moved along until it is finished or dropped.
 */
#include "surfaces/http/file_routes.h"

#include "kernel/engine/access.h"
#include "kernel/files/file_link.h"
#include "kernel/files/file_store.h"
#include "kernel/files/uploads.h"
#include "kernel/text.h"
#include "surfaces/http/upload_channel.h"

namespace vuo {

Result<OneShotUpload> read_one_shot_query(const QueryMap& query) {
    OneShotUpload out;
    auto name = query.find("name");
    if (name != query.end()) out.name = std::string(trim_white(name->second));
    // Counted in code points, not bytes, so 200 two-byte letters (400 bytes) still pass. A missing
    // name and one of nothing but white space both get here with length 0.
    std::size_t length = code_point_length(out.name);
    if (length == 0 || length > 200) return invalid("add ?name=<file name> to the address (up to 200 characters)");
    if (auto mime = query.find("mime"); mime != query.end()) out.mime = mime->second;
    // "?folder=" gives a folder that is present but empty, while a query without the key leaves it
    // unset; the write step below tells the two apart.
    if (auto folder = query.find("folder"); folder != query.end()) out.folder = folder->second;
    return out;
}

// Owns the writer from here on and ends it in one of two ways: finish after the end message,
// discard on an interruption or a failed chunk. Another early return inside the loop has to
// discard as well.
Result<Json> write_one_shot_upload(const Context& ctx, FileWriter&& started, const OneShotUpload& upload,
                                   UploadChannel& channel) {
    FileWriter writer = std::move(started);
    for (;;) {
        UploadMessage m = channel.next();
        if (m.kind == UploadMessage::Kind::end) break;
        if (m.kind == UploadMessage::Kind::interrupted) {
            discard_file_write(std::move(writer));
            return invalid("the upload was interrupted");
        }
        if (m.bytes.empty()) continue;
        auto written = write_file_chunk(writer, m.bytes);
        if (!written) {
            discard_file_write(std::move(writer));
            return written.error();
        }
        // The buffer goes back to the channel only once the chunk has been written, since the move
        // gives it away; m.bytes must not be read after this.
        channel.recycle(std::move(m.bytes));
    }
    Json extra = Json::object();
    // The key is set only when the query named a folder, so finish_file_write can tell "no folder"
    // from an empty one.
    if (upload.folder) extra["folder"] = *upload.folder;
    auto doc = finish_file_write(std::move(writer), upload.name, upload.mime, "upload", extra);
    if (!doc) return doc.error();
    return doc_json(ctx, "files", *doc);
}

std::optional<std::uint64_t> declared_body_length(const HttpRequest& request) {
    auto text = request.header("content-length");
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum in the
    // loop cannot overflow. A twentieth digit could, and such a length counts as not declared.
    if (!text || text->empty() || text->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

Reply handle_file_upload(const AppState& app, HttpRequest& request) {
    // The name is checked before the token, and neither needs a byte of the body.
    auto query = decode_query(request.query);
    if (!query) return error_response(query.error());
    auto upload = read_one_shot_query(*query);
    if (!upload) return error_response(upload.error());
    // Everything the work needs is copied or moved into the closure, because it runs after this
    // handler has returned and must not depend on the request.
    return BlockingWork([engine = app.engine, token = bearer_token(request), upload = std::move(*upload),
                         length = declared_body_length(request)]() -> Outcome {
        auto actor = request_actor(*engine, token);
        if (!actor) return error_response(actor.error());
        Context ctx{std::move(*actor), engine};
        // The right to store a file and a declared size within the limit are settled before the body is read.
        auto writer = begin_file_write(ctx);
        if (!writer) return error_response(writer.error());
        // A size equal to the limit passes. A body without a usable Content-Length skips this
        // check altogether. The message shows whole units of 2^20 bytes: a limit of 104857600
        // reads as "100 MB".
        if (length && *length > writer->limit()) {
            std::string limit_mb = std::to_string(writer->limit() >> 20);
            discard_file_write(std::move(*writer));
            return error_response(invalid("the file is larger than the limit of " + limit_mb + " MB"));
        }
        // The shared pointer lets the write step be copied even if the writer cannot be. The step
        // moves the writer out on its first call, so it must run only once.
        auto held = std::make_shared<FileWriter>(std::move(*writer));
        UploadStart start;
        start.write = [ctx = std::move(ctx), upload, held](UploadChannel& channel) {
            return write_one_shot_upload(ctx, std::move(*held), upload, channel);
        };
        return start;
    });
}

Reply handle_begin_upload(const AppState& app, HttpRequest& request) {
    auto body = read_request_json(request.body);
    if (!body) return error_response(body.error());
    return engine_work(app, bearer_token(request), [body = std::move(*body)](const Context& ctx) -> Result<Json> {
        std::string name, mime;
        // A body that is no object, or a name that is no string such as {"name": 5}, leaves the
        // name empty and ends in the refusal below. A mime of the wrong type is passed on as
        // empty.
        if (body.is_object()) {
            auto n = body.find("name");
            if (n != body.end() && n->is_string()) name = std::string(trim_white(n->get<std::string>()));
            auto m = body.find("mime");
            if (m != body.end() && m->is_string()) mime = m->get<std::string>();
        }
        if (name.empty()) return invalid("the upload needs a \"name\"");
        auto upload = begin_upload(ctx, name, mime);
        if (!upload) return upload.error();
        return Json{{"id", upload->id}};
    }, 201);
}

// Early returns simply let the local writer go out of scope. finish_upload_part is reached only
// after the end message, so an interrupted body is not taken for a finished part.
Result<Json> write_upload_part(const Context& ctx, UploadPartWriter&& started, UploadChannel& channel) {
    UploadPartWriter writer = std::move(started);
    for (;;) {
        UploadMessage m = channel.next();
        if (m.kind == UploadMessage::Kind::end) break;
        if (m.kind == UploadMessage::Kind::interrupted) return invalid("the upload was interrupted");
        if (m.bytes.empty()) continue;
        if (auto r = write_upload_part_chunk(writer, m.bytes); !r) return r.error();
        channel.recycle(std::move(m.bytes));
    }
    return finish_upload_part(ctx, std::move(writer));
}

Reply handle_upload_part(const AppState& app, HttpRequest& request) {
    // std::stoul throws on text that is no number, and this runs outside any Result. The route
    // pattern therefore has to declare the parameter as "{number:u32}", which makes Router::match
    // refuse such paths first.
    auto number = static_cast<std::uint32_t>(std::stoul(request.params.at("number")));
    // Who sends the part, to which upload, and its declared size are settled before a byte of it is read.
    return BlockingWork([engine = app.engine, token = bearer_token(request), id = request.params.at("id"), number,
                         length = declared_body_length(request)]() -> Outcome {
        auto actor = request_actor(*engine, token);
        if (!actor) return error_response(actor.error());
        Context ctx{std::move(*actor), engine};
        // The declared length, or none, is handed to begin_upload_part, which decides on it; the
        // one-shot upload compares it in the handler instead.
        auto writer = begin_upload_part(ctx, id, number, length);
        if (!writer) return error_response(writer.error());
        auto held = std::make_shared<UploadPartWriter>(std::move(*writer));
        UploadStart start;
        // Set explicitly because a part answers 200, whereas the begin and complete steps around
        // it answer 201.
        start.success_status = 200;
        start.write = [ctx = std::move(ctx), held](UploadChannel& channel) {
            return write_upload_part(ctx, std::move(*held), channel);
        };
        return start;
    });
}

Reply handle_complete_upload(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request), [id = request.params.at("id")](const Context& ctx) -> Result<Json> {
        // Gives the same "files" document as the one-shot upload, so a client can treat both ways
        // of uploading alike once they are done.
        auto file = finish_upload(ctx, id);
        if (!file) return file.error();
        return doc_json(ctx, "files", *file);
    }, 201);
}

Reply handle_abort_upload(const AppState& app, HttpRequest& request) {
    return engine_work(app, bearer_token(request), [id = request.params.at("id")](const Context& ctx) -> Result<Json> {
        auto aborted = abort_upload(ctx, id);
        if (!aborted) return aborted.error();
        return Json{{"aborted", true}};
    });
}

// Shared by both download handlers, so a file is served under the same name and type either way. A
// document without a name or mime falls back to "file" and application/octet-stream.
static FileAnswer file_answer(const Document& file, std::filesystem::path blob) {
    return FileAnswer{std::move(blob), doc_str(file, "name").value_or("file"),
                      doc_str(file, "mime").value_or("application/octet-stream")};
}

Reply handle_file_download(const AppState& app, HttpRequest& request) {
    return BlockingWork([engine = app.engine, token = bearer_token(request), id = request.params.at("id")]() -> Outcome {
        auto actor = request_actor(*engine, token);
        if (!actor) return error_response(actor.error());
        Context ctx{std::move(*actor), engine};
        // The document is fetched with the actor's context before the blob's path is asked for, so
        // an id that get_doc refuses never gets as far as the store.
        auto file = get_doc(ctx, "files", id);
        if (!file) return error_response(file.error());
        auto blob = stored_file_path(ctx, id);
        if (!blob) return error_response(blob.error());
        return file_answer(*file, std::move(*blob));
    });
}

Reply handle_download_link(const AppState& app, HttpRequest& request) {
    // The link is the permission: no token is read, and the ticket goes to the look-up as the path had it.
    return BlockingWork([engine = app.engine, ticket = request.params.at("token")]() -> Outcome {
        // The answer has two layers: the outer result carries a failed look-up, the inner optional
        // an empty one. Only the empty one becomes the "expired" message.
        auto link = resolve_file_link(*engine, "dl", ticket);
        if (!link) return error_response(link.error());
        if (!*link) return error_response(not_found("this download link has expired"));
        return file_answer((*link)->file, std::move((*link)->blob));
    });
}

}  // namespace vuo
