// Picture model answers from the command line, for the benchmark scripts and outside checks:
//   vuo_bench_picture_answers chips WIDTH HEIGHT SIZE OVERLAP
//   vuo_bench_picture_answers decode OUTPUTS.json SETTINGS.json
//   vuo_bench_picture_answers classify CHIPS.json SETTINGS.json
//   vuo_bench_picture_answers segment OUTPUT.json SETTINGS.json SIZE
//   vuo_bench_picture_answers outline PICTURE.tif OUT.geojson MIN_CELLS SIMPLIFY BACKGROUND [CLASSES]
//   vuo_bench_picture_answers write-classes PICTURE.tif OUT.tif     (the class picture alone, timed)
//   vuo_bench_picture_answers cut PICTURE.tif SIZE OVERLAP BANDS    (every chip of the grid, scale auto)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/json.h"
#include "kernel/numbers.h"
#include "kernel/validate/json_depth.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "modules/models/image_chips.h"
#include "modules/models/image_detect.h"
#include "modules/models/image_segment.h"
#include "modules/models/image_vector.h"

using namespace vuo;

namespace {

// Each subcommand exercises one stage of the picture-model code and prints a result, a note or
// timings on standard output. main picks the command by its name and exact argument count, so the
// command functions index argv without checking it again. The JSON commands build their inputs
// through read_json_file and output_from_json, while outline and write-classes share class_picture
// and each_picture_row to take a raster in row by row. Usage mistakes and reported failures go to
// standard error with exit status 2.
int answers_usage() {
    std::cerr << "usage: vuo_bench_picture_answers chips WIDTH HEIGHT SIZE OVERLAP\n"
                 "       vuo_bench_picture_answers decode OUTPUTS.json SETTINGS.json\n"
                 "       vuo_bench_picture_answers classify CHIPS.json SETTINGS.json\n"
                 "       vuo_bench_picture_answers segment OUTPUT.json SETTINGS.json SIZE\n"
                 "       vuo_bench_picture_answers outline PICTURE.tif OUT.geojson MIN_CELLS SIMPLIFY BACKGROUND "
                 "[CLASSES]\n"
                 "       vuo_bench_picture_answers write-classes PICTURE.tif OUT.tif\n"
                 "       vuo_bench_picture_answers cut PICTURE.tif SIZE OVERLAP BANDS\n";
    return 2;
}

int fail(const std::string& message) {
    std::cerr << "Error: " << message << "\n";
    return 2;
}

// The whole file is held in memory before parsing. The path goes into both messages because some
// commands take two JSON files and the user must see which one failed.
Result<Json> read_json_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return invalid("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return read_outside_json(text.str(), path + " is not JSON");
}

// The name is optional, and one that is not a string is ignored, leaving out.name at its default.
// Shape and values are required, though either may be an empty list.
Result<ModelOutput> output_from_json(const Json& j) {
    if (!j.is_object()) return invalid("an output must be an object with name, shape and values");
    ModelOutput out;
    if (auto n = j.find("name"); n != j.end() && n->is_string()) out.name = n->get<std::string>();
    auto shape = j.find("shape");
    auto values = j.find("values");
    if (shape == j.end() || !shape->is_array() || values == j.end() || !values->is_array())
        return invalid("an output needs a shape and values");
    for (const Json& d : *shape) {
        // The test is on the parsed number type, so -1 and 2.0 are both refused while 2 is
        // accepted.
        if (!d.is_number_unsigned()) return invalid("a shape holds whole numbers of at least 0");
        out.shape.push_back(d.get<std::uint64_t>());
    }
    // JSON has no way to write NaN, so null carries it. Other numbers are read as double and then
    // narrowed to float, the type the model output holds.
    for (const Json& v : *values) {
        if (v.is_number()) out.values.push_back(static_cast<float>(v.get<double>()));
        else if (v.is_null()) out.values.push_back(std::numeric_limits<float>::quiet_NaN());
        else return invalid("values are numbers (null for NaN)");
    }
    return out;
}

// The first bad element ends the conversion with its error, so a caller never sees a partly filled
// list.
Result<std::vector<ModelOutput>> outputs_from_json(const Json& j) {
    if (!j.is_array()) return invalid("the outputs must be a list");
    std::vector<ModelOutput> out;
    for (const Json& o : j) {
        auto one = output_from_json(o);
        if (!one) return one.error();
        out.push_back(std::move(*one));
    }
    return out;
}

Result<PictureModelSettings> settings_file(const std::string& path) {
    auto j = read_json_file(path);
    if (!j) return j.error();
    return read_picture_model_settings(*j);
}

int chips_command(char** argv) {
    auto w = parse_uint64_text(argv[2]), h = parse_uint64_text(argv[3]), size = parse_uint64_text(argv[4]);
    auto overlap = parse_number_text(argv[5], false);
    // The sizes are capped at 32 bits because they are cast below; 4294967296 would otherwise turn
    // into 0. The overlap test is written as a negated range so that NaN, which fails both
    // comparisons, is refused too.
    if (!w || !h || !size || !overlap || *w > 0xFFFFFFFFull || *h > 0xFFFFFFFFull || *size == 0 ||
        *size > 0xFFFFFFFFull || !(*overlap >= 0 && *overlap < 1))
        return answers_usage();
    ChipGrid g = plan_chips(0, 0, static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h),
                            static_cast<std::uint32_t>(*size), *overlap);
    std::cout << Json{{"columns", g.columns}, {"margin", g.margin}, {"rows", g.rows}}.dump() << "\n";
    return 0;
}

int decode_command(char** argv) {
    auto outputs_json = read_json_file(argv[2]);
    if (!outputs_json) return fail(outputs_json.error().message);
    auto outputs = outputs_from_json(*outputs_json);
    if (!outputs) return fail(outputs.error().message);
    auto settings = settings_file(argv[3]);
    if (!settings) return fail(settings.error().message);
    auto boxes = decode_detections(*outputs, *settings);
    if (!boxes) return fail(boxes.error().message);
    Json out = Json::array();
    // The boxes are moved into the suppression step and must not be read after this point. The
    // threshold comes from the same settings that decoded them.
    for (const Detection& d : suppress_overlaps(std::move(*boxes), settings->iou_threshold))
        out.push_back({{"class", d.cls}, {"score", d.score}, {"x1", d.x1}, {"y1", d.y1}, {"x2", d.x2}, {"y2", d.y2}});
    std::cout << out.dump() << "\n";
    return 0;
}

int classify_command(char** argv) {
    auto chips = read_json_file(argv[2]);
    if (!chips) return fail(chips.error().message);
    if (!chips->is_array()) return fail("the chips must be a list of output lists");
    auto settings = settings_file(argv[3]);
    if (!settings) return fail(settings.error().message);
    // One accumulator is shared by all chips, and ranking waits until the last chip has been
    // added. Any chip that fails ends the command before anything is printed.
    ClassScores scores;
    for (const Json& chip : *chips) {
        auto outputs = outputs_from_json(chip);
        if (!outputs) return fail(outputs.error().message);
        if (auto s = add_chip_scores(scores, *outputs); !s) return fail(s.error().message);
    }
    Json top = Json::array();
    for (const auto& [cls, mean] : rank_classes(scores))
        top.push_back({{"class", class_name(*settings, cls)}, {"score", round_score(mean)}});
    std::cout << Json{{"top", top}}.dump() << "\n";
    return 0;
}

int segment_command(char** argv) {
    auto size = parse_uint64_text(argv[4]);
    // With a side of at most 16384 the grid has at most 268,435,456 cells, and the narrowing to 32
    // bits below cannot lose anything.
    if (!size || *size == 0 || *size > 16384) return answers_usage();
    auto answer = read_json_file(argv[2]);
    if (!answer) return fail(answer.error().message);
    auto output = output_from_json(*answer);
    if (!output) return fail(output.error().message);
    auto settings = settings_file(argv[3]);
    if (!settings) return fail(settings.error().message);
    const auto S = static_cast<std::uint32_t>(*size);
    auto grid = segment_chip_classes(*output, *settings, S);
    if (!grid) return fail(grid.error().message);
    Json rows = Json::array();
    // The grid is one flat run of cells, row after row. With S = 3, row 1 takes cells 3 up to but
    // not including 6. The offsets are computed as size_t.
    for (std::uint32_t r = 0; r < S; ++r)
        rows.push_back(std::vector<int>(grid->begin() + std::size_t(r) * S, grid->begin() + std::size_t(r + 1) * S));
    std::cout << rows.dump() << "\n";
    return 0;
}

// The rows of a one-band u8 picture, one block row at a time.
Result<PicturePtr> class_picture(const std::string& path) {
    auto picture = open_picture(path);
    if (!picture) return picture.error();
    // each_picture_row copies and offsets by bytes as if they were pixels, which holds only for
    // one band of one-byte samples.
    if ((*picture)->bands != 1 || (*picture)->sample_type != SampleType::u8)
        return invalid("a class picture has one band of 8-bit samples");
    return picture;
}

// Blocks lie side by side, so a full raster row is known only after every block across has been
// read. The buffer therefore holds one block row of the full-size level, and the callback gets its
// raster rows from top to bottom. A callback that returns false ends the pass with a success
// status, so the caller has to keep its own record of why it stopped.
template <class Row>
Status each_picture_row(const PicturePtr& picture, Row row) {
    const PictureLevel& L = picture->levels[0];
    BlockReader reader = new_block_reader(picture, 0);
    std::vector<std::uint8_t> rows(std::size_t(L.width) * L.block_height);
    for (std::uint32_t by = 0; by < L.blocks_down; ++by) {
        const std::uint32_t y0 = by * L.block_height;
        // The last block row may reach past the picture. For a height of 1000 and blocks 256 high,
        // by = 3 starts at 768 and only 232 rows count.
        const std::uint32_t n = std::min<std::uint32_t>(L.block_height, L.height - y0);
        for (std::uint32_t bx = 0; bx < L.blocks_across; ++bx) {
            auto block = read_block(reader, by * L.blocks_across + bx);
            if (!block) return block.error();
            const Block& b = **block;
            const std::uint32_t x0 = bx * L.block_width;
            // The right edge is trimmed the same way: a width of 600 with blocks 256 wide gives x0
            // = 512 and w = 88 for bx = 2. In the copy below, the source steps by the block's own
            // width and the target by the picture's.
            const std::uint32_t w = std::min<std::uint32_t>(L.block_width, L.width - x0);
            for (std::uint32_t r = 0; r < n; ++r)
                std::copy_n(b.bytes.data() + std::size_t(r) * b.width, w, rows.data() + std::size_t(r) * L.width + x0);
        }
        // By now every pixel of this block row has been copied into rows, so nothing below needs
        // the blocks.
        forget_blocks(reader);
        // The span points into the buffer that the next block row overwrites, so a callback must
        // copy whatever it wants to keep.
        for (std::uint32_t r = 0; r < n; ++r)
            if (!row(std::span<const std::uint8_t>(rows.data() + std::size_t(r) * L.width, L.width))) return {};
    }
    return {};
}

// Linux reports ru_maxrss in KiB, hence the division by 1024. It is the high-water mark of the
// whole process, not of one step, and it never goes down.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

int outline_command(int argc, char** argv) {
    auto min_cells = parse_uint64_text(argv[4]);
    auto simplify = parse_number_text(argv[5], false);
    auto background = parse_int64_text(argv[6]);
    if (!min_cells || !simplify || !std::isfinite(*simplify) || !background) return answers_usage();
    // The clock starts before the picture is opened, so the printed time covers opening, reading,
    // outlining and writing.
    const auto started = std::chrono::steady_clock::now();
    PictureModelSettings settings;
    settings.min_cells = *min_cells;
    settings.simplify = *simplify;
    settings.background_class = *background;
    if (argc == 8) {
        std::string list = argv[7];
        // Empty names are kept so that later names hold their position in the list. For "a,,b" the
        // pieces start at 0, 2 and 3 and give "a", "" and "b"; at then becomes 5, past the size of
        // 4, and the loop ends. Because the test is <=, a trailing comma adds one last empty name.
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            settings.classes.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    auto picture = class_picture(argv[2]);
    if (!picture) return fail(picture.error().message);
    area_outline::RunOutliner outliner = area_outline::new_run_outliner(*background);
    // Reading stops at the row where the outliner gives up, since further rows could not change
    // the outcome.
    auto read = each_picture_row(*picture, [&](std::span<const std::uint8_t> row) {
        area_outline::push_row_runs(outliner, row);
        return !outliner.too_many_runs;
    });
    if (!read) return fail(read.error().message);
    // An early stop looks like success in read, so the flag has to be checked separately. This
    // case prints the note and returns 0 before the output file is opened, leaving an existing
    // file untouched.
    if (outliner.too_many_runs) {
        std::cout << kTooManyPiecesNote << "\n";
        return 0;
    }
    // The count is taken here because the outliner is moved from on the next line.
    const std::size_t runs = outliner.runs.size();
    auto areas = area_outline::outline_runs(std::move(outliner), settings.min_cells, settings.simplify);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::string("cannot write ") + argv[3]);
    // The collection is written by hand, feature by feature, so the whole document never has to
    // exist in memory as one Json value.
    out << "{\"features\":[";
    std::size_t written = 0;
    for (auto& area : areas) {
        auto feature = area_feature(**picture, settings, "picture", area);
        // Swapping with an empty temporary releases the ring storage at once, where clear() would
        // keep the capacity. The feature has already been built, and the areas list itself lives
        // until the end of the command.
        std::vector<area_outline::AreaRing>().swap(area.rings);
        if (!feature) continue;
        (*feature)["type"] = "Feature";
        // The old value of written decides the comma, so the first feature gets none. Areas
        // without a feature were skipped above and do not count.
        if (written++) out << ',';
        out << feature->dump();
    }
    out << "],\"type\":\"FeatureCollection\"}";
    // Closing flushes the last buffered bytes, so a full disk may show only now. The stream state
    // is therefore tested after the close.
    out.close();
    if (!out) return fail(std::string("cannot write ") + argv[3]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("runs %zu areas %zu seconds %.3f peak_rss_mib %.1f\n", runs, written, seconds, peak_rss_mib());
    return 0;
}

int write_classes_command(char** argv) {
    auto picture = class_picture(argv[2]);
    if (!picture) return fail(picture.error().message);
    const PictureLevel& L = (*picture)->levels[0];
    auto raster = new_class_raster(L.width, L.height);
    if (!raster) return fail(raster.error().message);
    // Byte offset of the next row in the raster file. At one byte per pixel, row 2 of a picture
    // 600 wide lands at 1200.
    std::uint64_t at = 0;
    auto read = each_picture_row(*picture, [&](std::span<const std::uint8_t> row) {
        auto s = raster->file.write_at(at, row.data(), row.size());
        at += row.size();
        return bool(s);
    });
    if (!read) return fail(read.error().message);
    // The clock starts only after the raster has been filled, so the time covers writing the class
    // picture and neither the decoding before it nor the copy to OUT after it.
    const auto started = std::chrono::steady_clock::now();
    auto file = write_class_picture_file(**picture, *raster, [](double) -> Status { return {}; });
    if (!file) return fail(file.error().message);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto bytes = file->size();
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    std::vector<char> piece(1 << 20);
    // The finished file is copied out in pieces of at most 1 MiB, and a read of 0 bytes marks its
    // end. Stream errors stick, so the single check after close also covers a failed open or an
    // earlier failed write.
    for (;;) {
        auto got = file->read(piece.data(), piece.size());
        if (!got) return fail(got.error().message);
        if (*got == 0) break;
        out.write(piece.data(), static_cast<std::streamsize>(*got));
    }
    out.close();
    if (!out) return fail(std::string("cannot write ") + argv[3]);
    std::printf("pixels %llu bytes %llu seconds %.3f\n", static_cast<unsigned long long>(std::uint64_t(L.width) * L.height),
                static_cast<unsigned long long>(bytes ? *bytes : 0), seconds);
    return 0;
}

int cut_command(char** argv) {
    auto size = parse_uint64_text(argv[3]);
    auto overlap = parse_number_text(argv[4], false);
    auto bands = parse_uint64_text(argv[5]);
    if (!size || *size < 16 || *size > 4096 || !overlap || !(*overlap >= 0 && *overlap < 1) || !bands || *bands == 0 ||
        *bands > kMaxPictureBands)
        return answers_usage();
    auto picture = open_picture(argv[2]);
    if (!picture) return fail(picture.error().message);
    PictureModelSettings settings;
    settings.input_size = *size;
    settings.scale.automatic = true;
    // Band numbers start at 1, so BANDS = 3 selects 1, 2 and 3.
    for (std::uint64_t b = 1; b <= *bands; ++b) settings.bands.push_back(b);
    auto reader = prepare_chip_reader(*picture, settings);
    if (!reader) return fail(reader.error().message);
    const PictureLevel& L = (*picture)->levels[0];
    ChipGrid grid = plan_chips(0, 0, L.width, L.height, static_cast<std::uint32_t>(*size), *overlap);
    std::vector<double> ms;
    double checksum = 0;
    for (std::uint32_t y : grid.rows)
        for (std::uint32_t x : grid.columns) {
            // Only cut_chip sits between the two clock readings; preparing the reader and planning
            // the grid are left out.
            const auto t0 = std::chrono::steady_clock::now();
            auto chip = cut_chip(*reader, x, y);
            const auto t1 = std::chrono::steady_clock::now();
            if (!chip) return fail(chip.error().message);
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            // One middle value per chip is summed, which uses the result of every cut and gives a
            // figure to compare between runs over the same picture and arguments.
            checksum += chip->values[chip->values.size() / 2];
        }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this picks the upper of the two middle times: with 4 chips, index 2 is the
    // third smallest.
    std::printf("chips %zu median_ms %.3f checksum %.6f\n", ms.size(), sorted[sorted.size() / 2], checksum);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return answers_usage();
    const std::string what = argv[1];
    if (what == "chips" && argc == 6) return chips_command(argv);
    if (what == "decode" && argc == 4) return decode_command(argv);
    if (what == "classify" && argc == 4) return classify_command(argv);
    if (what == "segment" && argc == 5) return segment_command(argv);
    // CLASSES is the one optional argument, which is why outline_command also needs argc. A known
    // command with a wrong count falls through to the usage text.
    if (what == "outline" && (argc == 7 || argc == 8)) return outline_command(argc, argv);
    if (what == "write-classes" && argc == 4) return write_classes_command(argv);
    if (what == "cut" && argc == 6) return cut_command(argv);
    return answers_usage();
}
