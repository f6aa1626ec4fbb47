/*
 * Registers the "files.directory" command together with its argument schema, and links file status
 * to jobs: a hook after each created job marks the file, and the "job." events are passed to the
 * code that follows them.
 */
#include "kernel/files/file_status.h"
#include "modules/directory/directory.h"
#include "modules/register_modules.h"

namespace vuo {

static Command directory_command() {
    Command c = new_command("files.directory", "Data directory", search_directory);
    c = command_help(std::move(c),
                     "Files for one tab (uploaded, shared, generated, exports or all), with a search, filters, the "
                     "layers made from each file and the number of files in every tab.");
    c = command_permission(std::move(c), "files:read");
    // search_directory reads the arguments again with fallbacks of its own (uploaded, created_at,
    // descending, 25, 0) and clamps the limit itself, so a default or range changed here has to be
    // changed there too.
    c = command_args(std::move(c),
                     {
                         with_default(enum_field("tab", {"uploaded", "shared", "generated", "exports", "all"}), "uploaded"),
                         field_help(text_field("q"), "Searches the name, supplier, product, data type and folder"),
                         enum_field("status", {"completed", "failed", "processing"}),
                         field_help(text_field("data_type"), "For example optical, sar, vector or table"),
                         with_default(enum_field("sort", {"created_at", "name", "size"}), "created_at"),
                         with_default(bool_field("desc"), true),
                         field_help(with_default(int_field("limit"), 25), "1 to 100"),
                         with_default(int_field("offset"), 0),
                     });
    return c;
}

void register_files_directory(Registry& reg) {
    add_command(reg, directory_command());
    // The status of files that ingestion jobs load.
    extend_resource(reg, "jobs", [](Resource& r) { r.after_create.push_back(mark_file_processing); });
    on_event(reg, "job.", follow_job_file_status);
}

}  // namespace vuo
