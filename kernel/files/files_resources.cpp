/*
 * Declares the files and uploads resources and keeps a file's blob in step with its document's
 * deletion. file_before_delete renames the blob aside and registers a way back, and
 * file_after_delete removes the renamed blob. Both work out the aside name from the file's id, so
 * nothing has to be handed from one to the other.
 */
#include "kernel/files/files_resources.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "kernel/builtin/kernel_resources.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"

namespace vuo {

Resource files_resource() {
    Resource r = new_resource("files", "file", "Files");
    r = resource_group(std::move(r), "data");
    r = resource_help(std::move(r), "Uploaded and generated files. Upload with `vuo upload` or the Files page.");
    // A plain create would make a document without a blob; finish_file_write makes the two
    // together.
    r.can_create = false;
    r = resource_parent(std::move(r), "workspace", "workspaces");
    // size and sha256 describe the stored bytes, so an edit would make them disagree with the
    // blob; finish_file_write sets them along with mime and origin. status is written by
    // set_file_status.
    r = resource_fields(
        std::move(r),
        {
            searched(listed(required(text_field("name")))),
            read_only(listed(int_field("size"))),
            read_only(listed(text_field("mime"))),
            read_only(text_field("sha256")),
            searched(listed(text_field("folder"))),
            tags_field("tags"),
            with_default(int_field("sensitivity"), 0),
            with_default(read_only(text_field("origin")), "upload"),
            json_field("meta"),
            field_help(read_only(enum_field("status", {"processing", "completed", "failed"})),
                       "Set while a file is being loaded into a source. Empty means nothing happened to it"),
            field_help(text_field("data_type"),
                       "What the data is, such as optical, sar, elevation, vector or table. Set when it is known"),
            field_help(time_field("acquired_at"), "When the picture or data was captured, when the file says so"),
            field_help(text_field("provider"), "Who supplied the data"),
            field_help(text_field("product"), "The product or sub-type, such as Sentinel-2 L2A"),
            field_help(with_default(bool_field("shared"), false),
                       "Marks a file as shared with the other people of the organization"),
            field_help(read_only(text_field("workspace")),
                       "Set on a map's preview picture: it is seen only by people who can open that map"),
        });
    // The hooks need each other: without the first, the second finds nothing to remove and the
    // blob stays; without the second, the renamed blob stays.
    r = on_before_delete(std::move(r), file_before_delete);
    r = on_after_delete(std::move(r), file_after_delete);
    return r;
}

Resource uploads_resource() {
    Resource r = system_written("uploads", "upload", "Uploads", "system");
    r = resource_fields(std::move(r), {
                                          read_only(listed(text_field("name"))),
                                          read_only(text_field("mime")),
                                          with_default(read_only(listed(enum_field("status", {"open", "done", "aborted"}))),
                                                       "open"),
                                          read_only(json_field("parts")),
                                          with_default(read_only(int_field("size")), 0),
                                      });
    return r;
}

// The name stays in the blob's own folder, so the rename is one step within a filesystem: 7f/7f3c
// becomes 7f/7f3c.deleting.
static std::string deleting_path(const std::filesystem::path& blob) { return blob.string() + ".deleting"; }

Result<void> file_before_delete(const Context& ctx, const Document& file) {
    std::filesystem::path blob = blob_path(ctx.engine->config, file.id);
    std::string aside = deleting_path(blob);
    if (::rename(blob.c_str(), aside.c_str()) != 0) {
        // A blob already missing must not block the deletion, and there is nothing to put back.
        if (errno == ENOENT) return {};
        return io_error("cannot move " + blob.string() + " aside", errno);
    }
    // Registered only after the rename has worked. The paths are captured by value because the
    // callback may run after this function has returned.
    on_delete_failure(ctx, [blob, aside] {
        if (::rename(aside.c_str(), blob.c_str()) != 0)
            (void)io_error("cannot put " + blob.string() + " back", errno);
    });
    return {};
}

Result<void> file_after_delete(const Context& ctx, const Document& file) {
    std::string aside = deleting_path(blob_path(ctx.engine->config, file.id));
    // A failure goes through io_error but is not returned, since the deletion is already done. An
    // aside file that never existed counts as removed.
    if (int err = remove_file_quietly(aside); err != 0) (void)io_error("cannot remove " + aside, err);
    return {};
}

}  // namespace vuo
