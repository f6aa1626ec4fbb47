#pragma once
// The four short notes of a picture (acquisition time, kind of data, provider, product) from its tags.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vuo {

class TiffFile;

struct PictureNotes {
    std::optional<std::string> acquired_at;  // "%Y-%m-%dT%H:%M:%SZ"
    std::optional<std::string> data_type_hint;
    std::optional<std::string> provider;
    std::optional<std::string> product;
};

// The Item elements of a GDAL_METADATA text, in document order, exactly as written.
std::vector<std::pair<std::string, std::string>> metadata_items(std::string_view text);

// The first 60 characters, trimmed; none when nothing is left.
std::optional<std::string> clean_note(std::string_view text);

// The notes from a DateTime text (when the tag is present) and a GDAL_METADATA text (when present).
PictureNotes notes_from_texts(const std::optional<std::string>& date_time, const std::optional<std::string>& metadata);

// The notes of the image the reader stands on. Never fails.
PictureNotes read_picture_notes(TiffFile& tiff);

}  // namespace vuo
