// ingest.preview: how a stored file would be read, from at most its first 2 MiB, storing nothing.
#include <limits>

#include "kernel/files/file_store.h"
#include "modules/ingestion/ingestion.h"
#include "modules/ingestion/load.h"

namespace vuo {

namespace {

// Both the size of the buffer and the ceiling on the bytes read into it: 2 * 1024 * 1024.
constexpr std::size_t kPreviewBytes = 2097152;

// The result refers either into args or to one shared null, so it must not be used after args is
// gone. Arguments that are no object behave like an object without the key.
const Json& preview_arg(const Json& args, const char* name) {
    static const Json kNull;
    if (!args.is_object()) return kNull;
    auto it = args.find(name);
    return it == args.end() ? kNull : *it;
}

// Whole numbers are clamped to 1..100: 0 and -5 give 1, 250 gives 100. Anything else, such as a
// missing value, a text or 2.5, gives 20, and so does an unsigned value beyond the int64 range.
std::size_t preview_rows(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 20;
            return n > 100 ? 100 : (n < 1 ? 1 : static_cast<std::size_t>(n));
        }
        auto n = v.get<std::int64_t>();
        return n > 100 ? 100 : (n < 1 ? 1 : static_cast<std::size_t>(n));
    }
    return 20;
}

Json describe_columns(const std::vector<ColumnProfile>& columns) {
    Json out = Json::array();
    for (const auto& c : columns)
        out.push_back({{"name", c.name}, {"samples", c.samples}, {"type", column_type_name(c.type)}});
    return out;
}

}  // namespace

Result<Json> preview_file(const Context& ctx, const Json& args) {
    const Json& file_arg = preview_arg(args, "file");
    auto opened = open_stored_file(ctx, file_arg.is_string() ? file_arg.get<std::string>() : std::string());
    if (!opened) return opened.error();
    std::string buffer;
    {
        BlobReader blob = std::move(opened->blob);
        buffer.resize(kPreviewBytes);
        std::size_t filled = 0;
        // A read may return fewer bytes than asked for, so reading goes on until the buffer is
        // full or a read of 0 bytes marks the end.
        while (filled < kPreviewBytes) {
            auto n = blob.read(buffer.data() + filled, kPreviewBytes - filled);
            if (!n) return internal_error(n.error().message);
            if (*n == 0) break;
            filled += *n;
        }
        buffer.resize(filled);
    }
    const Document& file = opened->file;
    auto size = doc_int(file, "size");
    const bool truncated = size && *size > static_cast<std::int64_t>(buffer.size());

    auto format = format_from_name(preview_arg(args, "format"));
    FileFormat chosen = format ? *format : sniff_file_format(doc_str(file, "name").value_or(""), buffer);
    // Refused here, ahead of read_table_file, so that the message can speak of previewing and name
    // geo.raster_info.
    if (chosen == FileFormat::geotiff)
        return invalid("A GeoTIFF picture has no rows to preview. Look at it with geo.raster_info, or load it as a "
                       "raster source.");
    if (truncated) {
        // A CSV file stays readable when cut after a line, but a JSON document cut short lacks its
        // closing brackets.
        if (chosen != FileFormat::csv)
            return invalid(std::string("This ") + file_format_name(chosen) +
                           " file is too large to preview. You can still load it.");
        // Drops the line the cut went through: "a,b\n1,2\n3," becomes "a,b\n1,2\n". A buffer
        // without any line end is left as it is.
        if (auto last = buffer.rfind('\n'); last != std::string::npos) buffer.resize(last + 1);
    }
    auto options = read_import_options(ctx, args);
    if (!options) return options.error();
    auto read = read_table_file(buffer, chosen, *options);
    if (!read) return read.error();

    // The whole buffer has been converted by now, so columns and problems cover more than the rows
    // shown. Refused rows are not in read->rows, so i is not the row number in the file.
    const std::size_t n = std::min(preview_rows(preview_arg(args, "rows")), read->rows.size());
    Json rows = Json::array();
    for (std::size_t i = 0; i < n; ++i) rows.push_back(read->rows[i].properties);
    return Json{{"columns", describe_columns(read->columns)},
                {"delimiter", read->delimiter ? Json(std::string(1, *read->delimiter)) : Json(nullptr)},
                {"format", file_format_name(read->format)},
                {"geometry", read->geometry},
                {"problems", read->errors},
                {"rows", std::move(rows)},
                {"suggested_mapping", mapping_to_json(read->mapping)}};
}

}  // namespace vuo
