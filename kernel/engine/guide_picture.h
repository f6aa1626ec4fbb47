#pragma once
// A guide's attachment shown as a picture with a short-lived download link.
#include <optional>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/json.h"

namespace vuo {

// {"caption", "file", "id", "link", "mime", "name"} when the viewer may read the attached file and see its
// sensitivity; none otherwise (never an error). Each call makes a new ticket for 600 seconds.
std::optional<Json> guide_picture_entry(const Context& ctx, const Document& attachment);

}  // namespace vuo
