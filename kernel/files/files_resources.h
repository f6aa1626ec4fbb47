#pragma once
// The kernel's declarations of stored files and resumable uploads, with the hooks that keep a file's bytes
// and its row together when it is deleted.
#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/registry/registry.h"

namespace vuo {

Resource files_resource();
Resource uploads_resource();

// Moves the blob aside to "<blob>.deleting" and asks delete_doc to move it back if the deletion fails;
// a file without bytes can always be deleted. A failed move refuses through io_error.
Result<void> file_before_delete(const Context& ctx, const Document& file);
// Removes the moved-aside bytes once the row is gone; a failure is printed and the deletion stands.
Result<void> file_after_delete(const Context& ctx, const Document& file);

}  // namespace vuo
