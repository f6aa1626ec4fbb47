#pragma once
// The link between a big picture and its zoomed-out copy, kept in the meta of both stored files.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "modules/geo/geotiff.h"

namespace vuo {

struct OverviewSidecar {
    std::string file_id;
    std::string path;
    PicturePtr picture;
    bool averaged = true;
};

// Sets "overview_file" and "overview_method" in the picture's meta, keeping its other keys.
Status record_overview_sidecar(const Context& ctx, const Document& picture_doc, const std::string& copy_id,
                               bool averaged);
// The recorded copy when it still exists for the caller and opens; nothing for every obstacle.
std::optional<OverviewSidecar> open_overview_sidecar(const Context& ctx, const Document& picture_doc);

}  // namespace vuo
