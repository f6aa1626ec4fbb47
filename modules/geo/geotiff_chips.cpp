#include "modules/geo/geotiff_chips.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "modules/geo/geotiff_sample.h"

namespace vuo {

Result<ClassifiedWindow> classify_window(const JobContext& job, const PicturePtr& picture, const PixelModel& model,
                                         std::uint64_t cell_budget, bool outline, const PixelWindow& window,
                                         const ClassStripWriter& write_class_strips) {
    const std::uint32_t rows =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(window.height, rows_per_chunk(*picture, cell_budget)));
    const Georef georef = window_georef(*picture, window);
    ClassifiedWindow out;
    out.class_pixels.assign(model.classes.size(), 0);
    out.class_areas.assign(model.classes.size(), 0.0);
    ClassifyState state{job, window, picture, model, outline, out};
    auto file = write_class_strips(georef, rows, state);
    if (!file) return file.error();
    out.file = std::move(*file);
    out.class_names = model.classes;
    out.rows_per_chunk = rows;
    out.chunk_count = static_cast<std::uint32_t>((std::uint64_t(window.height) + rows - 1) / rows);
    return out;
}

Result<std::string> read_file_rows(RowFile& rows, std::uint32_t first, std::uint32_t end) {
    // Checked before anything is allocated: unsigned, a reversed range would ask for about 16 EiB.
    if (end < first) return internal_error("a row range ends before it starts");
    const std::uint64_t at = std::uint64_t(first) * rows.row_length;
    const std::uint64_t n = std::uint64_t(end - first) * rows.row_length;
    if (n == 0) return std::string();
    if (auto s = rows.file.flush(); !s) return s.error();
    auto size = rows.file.size();
    if (!size) return size.error();
    if (*size < at || *size - at < n) return internal_error("a row file ended before the rows asked for");
    std::string out(static_cast<std::size_t>(n), '\0');
    std::uint64_t have = 0;
    while (have < n) {
        ssize_t got = ::pread(rows.file.fd(), out.data() + have, static_cast<std::size_t>(n - have),
                              static_cast<off_t>(at + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return io_error("reading rows back from a temporary file", errno);
        if (got == 0) return internal_error("a row file ended before the rows asked for");
        have += static_cast<std::uint64_t>(got);
    }
    return out;
}

}  // namespace vuo
