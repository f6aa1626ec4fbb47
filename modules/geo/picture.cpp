/*
 * Finds the GeoTIFF picture behind an id, and stores new pictures and lists them as raster
 * sources. For a new picture, store_picture_file gives the file id that register_picture_source
 * needs, and picture_meta can supply the details kept with the source. Failures come back as
 * results, with messages worded for the person who chose the picture or the name.
 */
#include "modules/geo/picture.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/files/file_store.h"
#include "kernel/text.h"
#include "modules/geo/geotiff_crs.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/raster_inputs.h"

namespace vuo {

namespace {

const char* const kNotAPictureFile = "This file is not a GeoTIFF picture. Choose a .tif file or a raster source made from one.";

// Gives the fallback for a missing key, for a value that is not text and for data that is not an
// object; an empty text is returned as it is.
std::string text_or(const Json& data, const char* key, const char* fallback) {
    if (data.is_object() && data.contains(key) && data[key].is_string()) return data[key].get<std::string>();
    return fallback;
}

// JSON has no NaN or infinity, so they are written as null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

// Looks for a source first and for a file second, so a source wins if both have the id. Either way
// the result carries the file's id and the opened picture; the source id is filled in only when a
// source was given.
Result<ResolvedPicture> resolve_picture(const Context& ctx, const std::string& id) {
    if (trim_white(id).empty()) return invalid("choose a picture: the id of a GeoTIFF file or of a raster source");
    auto source = get_doc(ctx, "sources", id);
    if (!source) {
        // Only "not found" leads on to the files. Other errors, such as a refused one, must reach
        // the caller and not be hidden behind a second search.
        if (source.error().kind != ErrorKind::not_found) return source.error();
        auto file = get_doc(ctx, "files", id);
        if (!file) {
            if (file.error().kind == ErrorKind::not_found) return not_found("no picture, file or raster source has this id");
            return file.error();
        }
        auto opened = open_raster_input(ctx, id);
        if (!opened) return opened.error();
        // Opening can succeed and still yield no picture, which is a different case from the error
        // above.
        if (!*opened) return invalid(kNotAPictureFile);
        return ResolvedPicture{id, text_or(file->data, "name", "picture"), std::nullopt, std::move(**opened)};
    }
    const Json& data = source->data;
    // The checks go from kind to format to file, so the message names the first thing that rules
    // the source out.
    if (!data.contains("kind") || data["kind"] != "raster") {
        std::string name = text_or(data, "name", "this source");
        std::string kind = text_or(data, "kind", "data");
        return invalid("\"" + name + "\" is not a picture: it is a " + kind +
                       " source. Choose a raster source or a .tif file.");
    }
    if (!data.contains("format") || data["format"] != "geotiff")
        return invalid("This raster source is a grid file, not a GeoTIFF picture. Pictures that models read must be GeoTIFF.");
    if (!data.contains("file") || !data["file"].is_string()) return invalid("This raster source has no file yet.");
    std::string file_id = data["file"].get<std::string>();
    auto opened = open_raster_input(ctx, file_id);
    if (!opened) return opened.error();
    if (!*opened) return invalid(kNotAPictureFile);
    return ResolvedPicture{file_id, text_or(data, "name", "picture"), source->id, std::move(**opened)};
}

// Describes a picture of one band on the grid of the given one: size, reference system and area
// come from the picture, data type and nodata from the caller. The picture must have at least one
// level.
Json picture_meta(const Picture& picture, const std::string& data_type, double nodata) {
    const PictureLevel& L = picture.levels[0];
    return Json{{"width", L.width},
                {"height", L.height},
                {"bands", 1},
                {"crs", "EPSG:" + std::to_string(crs_code(picture.crs, picture.zone))},
                {"nodata", finite_or_null(nodata)},
                {"pixel_size_m", finite_or_null(picture_pixel_size(picture))},
                {"data_type", data_type},
                {"cell_size", finite_or_null((picture.bounds[2] - picture.bounds[0]) / L.width)}};
}

// Copies the file into the store in pieces of 1 MiB, so memory use does not depend on the
// picture's size. A failed read or write discards the started file, so that no partial one is
// finished.
Result<std::string> store_picture_file(const Context& ctx, const std::string& name, const std::string& origin,
                                       AnonymousFile file, Json extra) {
    auto writer = begin_file_write(ctx);
    if (!writer) return writer.error();
    std::string piece(std::size_t(1) << 20, '\0');
    for (;;) {
        auto got = file.read(piece.data(), piece.size());
        if (!got) {
            discard_file_write(std::move(*writer));
            return got.error();
        }
        if (*got == 0) break;
        if (auto s = write_file_chunk(*writer, std::string_view(piece.data(), *got)); !s) {
            discard_file_write(std::move(*writer));
            return s.error();
        }
    }
    file.close();
    // The old ending is removed first, so "roads.TIFF" is stored as "roads.tif" and not
    // "roads.TIFF.tif".
    std::string stored = std::string(strip_tiff_extension(name)) + ".tif";
    auto doc = finish_file_write(std::move(*writer), stored, "image/tiff", origin, extra);
    if (!doc) return doc.error();
    return doc->id;
}

Result<std::string> register_picture_source(const Context& ctx, const std::string& name, const std::string& file_id,
                                            const std::array<double, 4>& bounds, Json meta,
                                            std::int64_t sensitivity) {
    // The document is created under as_system and not as the caller, so the caller's own
    // permission has to be checked here, before anything is written.
    if (auto allowed = require_permission(ctx, "sources:write"); !allowed) return allowed.error();
    Json body = {{"name", name},
                 {"kind", "raster"},
                 {"file", file_id},
                 {"format", "geotiff"},
                 {"bbox", Json::array({bounds[0], bounds[1], bounds[2], bounds[3]})},
                 {"status", "ready"},
                 {"meta", std::move(meta)}};
    // Zero or less leaves the field out of the document.
    if (sensitivity > 0) body["sensitivity"] = sensitivity;
    auto doc = create_doc(as_system(ctx), "sources", std::move(body));
    if (!doc) return doc.error();
    return doc->id;
}

// Ignores the case of the ending and removes one ending at most. The result is a view into the
// given name and is valid only as long as that text is.
std::string_view strip_tiff_extension(std::string_view name) {
    auto ends_with = [&](std::string_view tail) {
        return name.size() >= tail.size() && ascii_lower(name.substr(name.size() - tail.size())) == tail;
    };
    if (ends_with(".tiff")) return name.substr(0, name.size() - 5);
    if (ends_with(".tif")) return name.substr(0, name.size() - 4);
    return name;
}

// Returns the cleaned name: "a/b" becomes "a-b", so the name cannot be taken for a path with
// folders.
Result<std::string> check_output_name(std::string_view text) {
    std::string name(trim_white(text));
    for (char& c : name)
        if (c == '/' || c == '\\') c = '-';
    // Counted in code points after trimming, so accented letters are not charged by their bytes
    // and a name of blanks alone is refused.
    std::size_t n = code_point_length(name);
    if (n < 1 || n > 100) return invalid("the output name must be 1 to 100 characters");
    return name;
}

}  // namespace vuo
