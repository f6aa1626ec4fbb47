// Reading a stored file into a source: picture, grid or table, whether the target can take it, and the
// details a load learns about the file.
#include "kernel/engine/access.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "kernel/text.h"
#include "modules/ingestion/load.h"

namespace vuo {

namespace {

// Picks which of three loads reads a stored file, and checks that the target can take the result
// before any of them writes. read_ingest_file settles the format from the request, else from the
// file's name, else from its first bytes. It then runs check_target_source, records an existing
// target in the outcome and hands over to the picture, grid or table load. The bytes are opened at
// most once and rewound after the head is read, so a later load starts at the first byte.
bool names_a_picture(const Document& file) {
    std::string name = unicode_lower(doc_str(file, "name").value_or(""));
    auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0; };
    return ends(".tif") || ends(".tiff");
}

// Both formats end as a raster source, so check_target_source holds them to the same rule.
bool is_picture_format(FileFormat f) { return f == FileFormat::grid || f == FileFormat::geotiff; }

// Rewinds first, so the result is the whole file whatever was read before. An empty chunk marks
// the end; an error midway drops the text gathered so far.
Result<std::string> read_all(ByteSource& source) {
    if (auto r = source.rewind(); !r) return r.error();
    std::string out;
    for (;;) {
        auto chunk = source.next();
        if (!chunk) return chunk.error();
        if (chunk->empty()) break;
        out.append(*chunk);
    }
    return out;
}

// A new source has no id yet, so the slot stays empty until the load creates one. Call this only
// after the target check: run_ingest marks whatever source is in the slot as failed, and a refused
// target must not be marked.
void fill_slot(const LoadTarget& target, LoadOutcome& outcome) {
    if (const auto* doc = std::get_if<Document>(&target)) outcome.source = doc->id;
}

}  // namespace

bool has_tiff_magic(std::string_view b) {
    if (b.size() < 4) return false;
    std::string_view sig = b.substr(0, 4);
    // The explicit length of 4 is needed because each signature holds a zero byte, where a plain
    // literal would be cut short.
    return sig == std::string_view("II*\0", 4) || sig == std::string_view("MM\0*", 4) ||
           sig == std::string_view("II+\0", 4) || sig == std::string_view("MM\0+", 4);
}

std::int64_t file_sensitivity_level(const Document& file) {
    auto level = doc_int(file, "sensitivity");
    return level && *level > 0 ? *level : 0;
}

Result<void> check_target_source(const LoadTarget& target, FileFormat format, std::int64_t file_sensitivity) {
    const auto* doc = std::get_if<Document>(&target);
    // A new source has nothing to clash with, and finish_raster_source gives it the file's
    // sensitivity when it creates it.
    if (!doc) return {};
    std::string kind = doc_str(*doc, "kind").value_or("vector");
    auto count = doc_int(*doc, "feature_count");
    bool holds_features = count && *count != 0;
    if (is_picture_format(format)) {
        // The load turns the source's kind into raster, so a vector or table source fits only
        // while empty: a feature_count of 12 is refused, 0 or a missing count passes.
        bool fits = kind == "raster" || ((kind == "vector" || kind == "table") && !holds_features);
        if (!fits) return invalid("This source already holds features. Load the grid into a new source.");
    } else if (kind != "vector" && kind != "table") {
        return invalid("This source is not a table of features. Choose a vector or table source, or create a new one.");
    }
    // A missing sensitivity counts as 0: rows of a more sensitive file would reach people cleared only for less.
    std::int64_t level = doc_int(*doc, "sensitivity").value_or(0);
    // Equal levels pass: a level 2 file may go into a level 2 source, but not into a level 1
    // source.
    if (level < file_sensitivity)
        return invalid("This file is more sensitive than the source (level " + std::to_string(file_sensitivity) +
                       " against " + std::to_string(level) +
                       "). Load it into a new source, or raise the source's sensitivity first.");
    return {};
}

void note_file_details(const LoadRequest& request, const Json& details) {
    if (!details.is_object()) return;
    Json change = Json::object();
    for (const auto& [key, value] : details.items()) {
        if (value.is_null()) continue;
        auto held = request.file.data.find(key);
        // A value the file already holds wins; a held null counts as a gap and is filled.
        if (held != request.file.data.end() && !held->is_null()) continue;
        change[key] = value;
    }
    if (change.empty()) return;
    auto r = update_doc(as_system(request.context), "files", request.file.id, std::move(change));
    if (!r) write_job_log(*request.job, "could not note details on the file: " + r.error().message);
}

Result<Json> read_ingest_file(const LoadRequest& request, LoadOutcome& outcome) {
    if (auto r = set_job_progress(*request.job, 0.05, "Reading the file"); !r) return r.error();
    const std::int64_t level = file_sensitivity_level(request.file);

    std::optional<ByteSource> bytes;
    std::string head;
    auto open_bytes = [&]() -> Result<void> {
        if (bytes) return {};
        auto opened = open_stored_file(request.context, request.file.id);
        if (!opened) return opened.error();
        bytes.emplace(ByteSource::from_blob(std::move(opened->blob)));
        auto first = bytes->next();
        if (!first) return not_found("the file's data is missing");
        // Detection sees at most 4096 bytes, fewer when the first chunk is shorter, and nothing
        // for an empty file.
        head = std::string(first->substr(0, 4096));
        return bytes->rewind();
    };

    // A format given in the request skips detection, so a file named .tif but requested as a grid
    // is read as a grid.
    bool picture = request.format == FileFormat::geotiff;
    if (!request.format && !picture) {
        // The name is tried first, so a file ending in .tif or .tiff goes to the picture load
        // without its bytes being opened here.
        picture = names_a_picture(request.file);
        if (!picture) {
            if (auto r = open_bytes(); !r) return r.error();
            picture = has_tiff_magic(head);
        }
    }
    if (picture) {
        if (auto r = check_target_source(request.target, FileFormat::geotiff, level); !r) return r.error();
        fill_slot(request.target, outcome);
        return load_picture_file(request, outcome);
    }

    if (auto r = open_bytes(); !r) return r.error();
    FileFormat format = request.format ? *request.format
                                       : sniff_file_format(doc_str(request.file, "name").value_or(""), head);
    if (auto r = check_target_source(request.target, format, level); !r) return r.error();
    fill_slot(request.target, outcome);
    if (format == FileFormat::grid) {
        // load_grid_file works on one view of the complete text, so `whole` has to outlive that
        // call.
        auto whole = read_all(*bytes);
        if (!whole) return not_found("the file's data is missing");
        return load_grid_file(request, *whole, outcome);
    }
    return load_table_file(request, *bytes, format, outcome);
}

}  // namespace vuo
