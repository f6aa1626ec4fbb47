// The picture reader from the command line, for tests and benchmarks: one JSON object on standard output,
// or "Error: " and the message on standard error with the exit code of the error's kind.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/json.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_read.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/geotiff_pyramid.h"
#include "modules/geo/geotiff_style.h"
#include "modules/geo/geotiff_tiles.h"
#include "modules/geo/raster_bands.h"
#include "kernel/validate/json_depth.h"
#include "modules/geo/geotiff_write_strips.h"

namespace {

using vuo::Json;

// Runs one command over a picture file and reports the result as one JSON line, or as an error
// whose kind sets the exit code. Apart from project and unproject, which convert coordinate pairs
// from standard input, main opens the picture first and passes the shared handle on to the
// command. Numbers are parsed as doubles, checked against their range and only then cast to the
// integer types of the reader. The commands that build a TIFF put it in an anonymous file first,
// and probe_save copies it to the path given.
int probe_fail(const vuo::Error& e) {
    std::cerr << "Error: " << e.message << "\n";
    return vuo::exit_code(e.kind);
}

// Returns 2, the same code the callers of probe_style_args use, so a badly formed command line can
// be told from a failed write, which returns 1.
int probe_usage() {
    std::cerr << "usage: vuo_picture_probe info|check|value|rows|window|preview|project|unproject|copy-strips|"
                 "pyramid|style|zoom|tile|band ...\n";
    return 2;
}

// Accepts the text only if strtod consumed all of it: "12x" stops at the x and fails, and an empty
// text fails because end stays at its start. `out` is overwritten even on failure, so callers must
// not use it after false.
bool probe_number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && *end == '\0' && end != text;
}

void probe_print(const Json& j) { std::cout << j.dump() << "\n"; }

Json probe_info(const vuo::Picture& p) {
    Json levels = Json::array();
    for (const auto& L : p.levels)
        levels.push_back({{"block_height", L.block_height},
                          {"block_width", L.block_width},
                          {"height", L.height},
                          {"image_index", L.image_index},
                          {"width", L.width}});
    // Holds just the notes the picture has; an absent note leaves out its key instead of giving
    // null.
    Json notes = Json::object();
    if (p.notes.acquired_at) notes["acquired_at"] = *p.notes.acquired_at;
    if (p.notes.data_type_hint) notes["data_type_hint"] = *p.notes.data_type_hint;
    if (p.notes.provider) notes["provider"] = *p.notes.provider;
    if (p.notes.product) notes["product"] = *p.notes.product;
    Json out;
    out["bands"] = p.bands;
    out["bounds"] = {p.bounds[0], p.bounds[1], p.bounds[2], p.bounds[3]};
    out["crs"] = "EPSG:" + std::to_string(vuo::crs_code(p.crs, p.zone));
    out["levels"] = levels;
    // JSON has no NaN or infinity, so a nodata value of that sort prints as null, the same as a
    // picture with no nodata value.
    out["nodata"] = p.nodata && std::isfinite(*p.nodata) ? Json(*p.nodata) : Json(nullptr);
    out["notes"] = notes;
    out["planar"] = p.planar;
    out["sample_type"] = vuo::sample_type_name(p.sample_type);
    out["transform"] = Json::array();
    for (double v : p.transform) out["transform"].push_back(v);
    return out;
}

// Reads each block of each level in turn and stops at the first that fails, so the count is
// printed only when all of them could be read.
int probe_check(const vuo::PicturePtr& p) {
    std::uint64_t blocks = 0;
    for (std::size_t l = 0; l < p->levels.size(); ++l) {
        const auto& L = p->levels[l];
        // Planar pictures keep separate blocks for each band: 3 bands in a grid of 4 by 2 blocks
        // make 24 blocks, against 8 when the bands share blocks. The cast comes first so that the
        // product is computed in 64 bits.
        std::uint64_t n = std::uint64_t(p->planar ? p->bands : 1) * L.blocks_across * L.blocks_down;
        auto reader = vuo::new_block_reader(p, l);
        for (std::uint64_t i = 0; i < n; ++i) {
            auto b = vuo::read_block(reader, static_cast<std::uint32_t>(i));
            if (!b) return probe_fail(b.error());
            vuo::forget_blocks(reader);
            ++blocks;
        }
    }
    probe_print({{"blocks", blocks}, {"levels", p->levels.size()}});
    return 0;
}

// Writes a finished temporary file to `out`.
int probe_save(vuo::AnonymousFile& file, const std::string& out) {
    // The whole file is held in memory before `out` is opened, so a failed read leaves an existing
    // file at that path untouched.
    auto bytes = file.read_all();
    if (!bytes) return probe_fail(bytes.error());
    std::FILE* f = std::fopen(out.c_str(), "wb");
    // Closing is part of the test because buffered bytes may reach the disk only then, and a full
    // disk can first show up there.
    if (!f || std::fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size() || std::fclose(f) != 0) {
        std::cerr << "Error: cannot write " << out << "\n";
        return 1;
    }
    probe_print({{"bytes", bytes->size()}});
    return 0;
}

// copy-strips SRC OUT [--rows R] [--type f32|u8] [--classic-limit BYTES]: band 1 of SRC through the strip writer.
int probe_copy_strips(const vuo::PicturePtr& pic, int argc, char** argv) {
    if (argc < 4) return probe_usage();
    std::string out = argv[3], type = "f32";
    double rows = 256, limit = static_cast<double>(vuo::kClassicTiffLimit);
    // Options are taken in pairs. A valid pair continues the loop; an unknown name or a bad number
    // falls through to the usage text. A last word without a partner is not looked at.
    for (int i = 4; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--rows" && probe_number(argv[i + 1], rows) && rows >= 0) continue;
        if (k == "--type") {
            type = argv[i + 1];
            continue;
        }
        if (k == "--classic-limit" && probe_number(argv[i + 1], limit)) continue;
        return probe_usage();
    }
    // The type is checked after the loop, so the default and a typed value go through the same
    // test.
    if (type != "f32" && type != "u8") return probe_usage();
    vuo::StripWriteOptions options;
    options.classic_limit = static_cast<std::uint64_t>(limit);
    auto georef = vuo::copy_georef(*pic);
    auto r = static_cast<std::uint32_t>(rows);
    // A starting value only: one of the two branches below replaces it, since the type is f32 or
    // u8 by now.
    vuo::Result<vuo::AnonymousFile> file = vuo::invalid("no file");
    if (type == "f32") {
        file = vuo::write_strips<float>(
            georef, -9999.0f, r,
            [&](std::uint32_t first, std::uint32_t end, std::vector<float>& samples) -> vuo::Status {
                // The writer asks for rows from `first` up to but not including `end`, and the
                // callback appends their samples for band index 0. An error returned here is how a
                // failed read reaches the writer.
                auto v = vuo::sample_window(pic, 0, first, end);
                if (!v) return v.error();
                // Missing samples arrive as NaN and are stored as -9999, the same value handed to
                // write_strips above: 1.5 and NaN become 1.5 and -9999.
                for (double x : *v) samples.push_back(std::isnan(x) ? -9999.0f : static_cast<float>(x));
                return {};
            },
            options);
    } else {
        file = vuo::write_strips<std::uint8_t>(
            georef, 0, r,
            [&](std::uint32_t first, std::uint32_t end, std::vector<std::uint8_t>& samples) -> vuo::Status {
                auto v = vuo::sample_window(pic, 0, first, end);
                if (!v) return v.error();
                // The conversion to a byte is left to pyramid_sample, with the same 0 that
                // write_strips was given, because casting NaN or an out-of-range double straight
                // to an integer is undefined.
                for (double x : *v) samples.push_back(vuo::pyramid_sample<std::uint8_t>(x, 0));
                return {};
            },
            options);
    }
    if (!file) return probe_fail(file.error());
    return probe_save(*file, out);
}

// pyramid SRC OUT --method average|nearest: a zoomed-out copy of factor 1 (the full size and its levels).
template <class T>
int probe_pyramid_of(const vuo::PicturePtr& pic, const std::string& out, bool average) {
    const auto& L = pic->levels[0];
    auto w = vuo::pyramid_writer_new<T>(L.width, L.height, pic->bands, true, average, pic->nodata);
    if (!w) return probe_fail(w.error());
    auto reader = vuo::new_block_reader(pic, 0);
    // One full-width row with the bands of a pixel side by side. With 3 bands, band index 1 of
    // column 2 sits at 2 * 3 + 1 = 7.
    std::vector<T> row(std::size_t(L.width) * pic->bands);
    // Rows go to the writer from top to bottom, one at a time, so the buffer never holds more than
    // a single row of the full-size picture.
    for (std::uint32_t y = 0; y < L.height; ++y) {
        for (std::uint32_t x = 0; x < L.width; ++x)
            for (std::uint32_t b = 0; b < pic->bands; ++b) {
                auto v = vuo::read_sample(reader, b, x, y);
                if (!v) return probe_fail(v.error());
                // T was picked from the picture's own sample type in probe_pyramid, so the cast
                // goes to the type the file stores.
                row[std::size_t(x) * pic->bands + b] = static_cast<T>(*v);
            }
        if (auto s = vuo::push_rows_in_chunks(*w, row.data(), row.size()); !s) return probe_fail(s.error());
    }
    // The writer is moved away here, so every row must have been pushed before this call and `w`
    // must not be used after it.
    auto levels = vuo::finish_pyramid(std::move(*w));
    if (!levels) return probe_fail(levels.error());
    auto file = vuo::build_overview_file<T>(*pic, L.width, L.height, std::move(*levels), 1);
    if (!file) return probe_fail(file.error());
    return probe_save(*file, out);
}

int probe_pyramid(const vuo::PicturePtr& pic, int argc, char** argv) {
    if (argc != 6 || std::string(argv[4]) != "--method") return probe_usage();
    std::string method = argv[5];
    if (method != "average" && method != "nearest") return probe_usage();
    bool avg = method == "average";
    std::string out = argv[3];
    // Turns the sample type known at run time into a template argument. There is no default case,
    // so a type without a line here ends in the usage text; a new sample type needs its own case.
    switch (pic->sample_type) {
        case vuo::SampleType::u8: return probe_pyramid_of<std::uint8_t>(pic, out, avg);
        case vuo::SampleType::i8: return probe_pyramid_of<std::int8_t>(pic, out, avg);
        case vuo::SampleType::u16: return probe_pyramid_of<std::uint16_t>(pic, out, avg);
        case vuo::SampleType::i16: return probe_pyramid_of<std::int16_t>(pic, out, avg);
        case vuo::SampleType::u32: return probe_pyramid_of<std::uint32_t>(pic, out, avg);
        case vuo::SampleType::i32: return probe_pyramid_of<std::int32_t>(pic, out, avg);
        case vuo::SampleType::f32: return probe_pyramid_of<float>(pic, out, avg);
        case vuo::SampleType::f64: return probe_pyramid_of<double>(pic, out, avg);
    }
    return probe_usage();
}

// The arguments of a style as typed on the command line.
bool probe_style_args(const char* text, Json& out) {
    vuo::JsonFault fault;
    auto j = vuo::read_json_text(text, fault);
    if (!j) {
        // The message is printed here rather than by the caller, which only has to return 2 on
        // false.
        std::cerr << "Error: the style arguments are not JSON\n";
        return false;
    }
    out = *j;
    return true;
}

// Shows what the arguments turn into for this picture: the finished style, along with the
// statistics returned with it, without drawing a tile.
int probe_style(const vuo::PicturePtr& pic, int argc, char** argv) {
    if (argc != 4) return probe_usage();
    Json args;
    if (!probe_style_args(argv[3], args)) return 2;
    auto s = vuo::style_from_args(pic, args);
    if (!s) return probe_fail(s.error());
    probe_print({{"stats", s->stats}, {"style", vuo::write_tile_style(s->style)}});
    return 0;
}

int probe_zoom(const vuo::PicturePtr& pic, int argc, char** argv) {
    double bands;
    // A fraction is cut off by the cast below, so 3.9 counts as 3 bands; the test for at least 1
    // keeps 0.5 from becoming 0.
    if (argc != 4 || !probe_number(argv[3], bands) || bands < 1) return probe_usage();
    auto [low, high] = vuo::tile_zoom_range(*pic, static_cast<std::uint32_t>(bands));
    probe_print({{"high", high}, {"low", low}, {"native_zoom", vuo::native_zoom(*pic)}});
    return 0;
}

// tile SRC Z X Y ARGS OUT
int probe_tile(const vuo::PicturePtr& pic, int argc, char** argv) {
    double z, x, y;
    // The limits are those of the types cast to below, 255 for the zoom and 4294967295 for column
    // and row, because converting a double beyond them is undefined.
    if (argc != 8 || !probe_number(argv[3], z) || !probe_number(argv[4], x) || !probe_number(argv[5], y) || z < 0 ||
        z > 255 || x < 0 || y < 0 || x > 4294967295.0 || y > 4294967295.0)
        return probe_usage();
    Json args;
    if (!probe_style_args(argv[6], args)) return 2;
    auto s = vuo::style_from_args(pic, args);
    if (!s) return probe_fail(s.error());
    auto png = vuo::render_tile(pic, s->style, static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x),
                                static_cast<std::uint32_t>(y));
    if (!png) return probe_fail(png.error());
    // There are two levels of result: an error was handled above, while an empty value means there
    // is no tile to draw. That counts as success, prints false and leaves the output path alone.
    if (!*png) {
        probe_print({{"tile", false}});
        return 0;
    }
    std::FILE* f = std::fopen(argv[7], "wb");
    if (!f || std::fwrite((*png)->data(), 1, (*png)->size(), f) != (*png)->size() || std::fclose(f) != 0) {
        std::cerr << "Error: cannot write " << argv[7] << "\n";
        return 1;
    }
    probe_print({{"tile", true}});
    return 0;
}

// Prints the band that a typed reference resolves to in this picture, or the parser's refusal.
int probe_band(const vuo::PicturePtr& pic, int argc, char** argv) {
    if (argc != 4) return probe_usage();
    auto b = vuo::parse_band_ref(*pic, std::string_view(argv[3]));
    if (!b) return probe_fail(b.error());
    probe_print({{"band", *b}});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return probe_usage();
    std::string cmd = argv[1];
    // Handled before open_picture because argv[2] is a coordinate system code here, not a path.
    if (cmd == "project" || cmd == "unproject") {
        unsigned code = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        // A key list with a single entry that ends in the code, so that the code is looked up by
        // the same function that takes a picture's keys.
        std::vector<std::uint16_t> keys = {1, 1, 0, 1, 3072, 0, 1, static_cast<std::uint16_t>(code)};
        auto crs = vuo::crs_from_geo_keys(keys);
        if (!crs) return probe_fail(crs.error());
        std::string line;
        char buf[128];
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            double a = 0, b = 0;
            // A line without two leading numbers gives no output line, so the output can be
            // shorter than the input; text after the second number is ignored.
            if (!(in >> a >> b)) continue;
            auto [x, y] = cmd == "project" ? vuo::project_lonlat(crs->kind, crs->zone, a, b)
                                           : vuo::unproject_to_lonlat(crs->kind, crs->zone, a, b);
            // If either result is NaN both are printed as nan, so a reader never gets half a
            // point. Degrees get 10 decimals, about a hundredth of a millimetre on the ground, and
            // projected coordinates get 6.
            if (std::isnan(x) || std::isnan(y)) std::snprintf(buf, sizeof buf, "nan nan\n");
            else if (cmd == "project") std::snprintf(buf, sizeof buf, "%.6f %.6f\n", x, y);
            else std::snprintf(buf, sizeof buf, "%.10f %.10f\n", x, y);
            std::cout << buf;
        }
        return 0;
    }
    auto opened = vuo::open_picture(argv[2]);
    if (!opened) return probe_fail(opened.error());
    const vuo::PicturePtr& pic = *opened;
    // Tests the index before touching argv, so a missing argument and a malformed one both come
    // back as false.
    auto arg = [&](int i, double& out) { return i < argc && probe_number(argv[i], out); };
    if (cmd == "info") {
        probe_print(probe_info(*pic));
        return 0;
    }
    if (cmd == "check") return probe_check(pic);
    if (cmd == "copy-strips") return probe_copy_strips(pic, argc, argv);
    if (cmd == "pyramid") return probe_pyramid(pic, argc, argv);
    if (cmd == "style") return probe_style(pic, argc, argv);
    if (cmd == "zoom") return probe_zoom(pic, argc, argv);
    if (cmd == "tile") return probe_tile(pic, argc, argv);
    if (cmd == "band") return probe_band(pic, argc, argv);
    if (cmd == "value") {
        double lon, lat, band;
        // Bands count from 1 on the command line and from 0 in the reader, so band 3 is passed as
        // 2. The parse of each number comes before its range test, as the variables start without
        // a value.
        if (!arg(3, lon) || !arg(4, lat) || !arg(5, band) || band < 1 || band > pic->bands) return probe_usage();
        auto v = vuo::picture_value_at(pic, lon, lat, static_cast<std::uint32_t>(band) - 1);
        if (!v) return probe_fail(v.error());
        // A point off the picture is an answer, not an error: it prints only the outside flag and
        // exits with 0.
        if (v->outside) probe_print({{"outside", true}});
        else probe_print({{"column", v->column}, {"row", v->row}, {"valid", v->valid}, {"value", v->value}});
        return 0;
    }
    if (cmd == "rows") {
        double band, first, end;
        // The end row is exclusive and may equal the height: for 100 rows, 0 to 100 takes them
        // all, while 100 to 101 is refused.
        if (!arg(3, band) || !arg(4, first) || !arg(5, end) || band < 1 || band > pic->bands || first < 0 ||
            end <= first || end > pic->levels[0].height)
            return probe_usage();
        auto v = vuo::sample_window(pic, static_cast<std::uint32_t>(band) - 1, static_cast<std::uint32_t>(first),
                                    static_cast<std::uint32_t>(end));
        if (!v) return probe_fail(v.error());
        probe_print({{"values", *v}});
        return 0;
    }
    if (cmd == "window") {
        vuo::LonLatBox box{};
        for (int i = 0; i < 4; ++i)
            if (!arg(3 + i, box[i])) return probe_usage();
        auto w = vuo::bbox_to_window(*pic, box);
        if (!w) return probe_fail(w.error());
        probe_print({{"column", w->column}, {"height", w->height}, {"row", w->row}, {"width", w->width}});
        return 0;
    }
    if (cmd == "preview") {
        double band, size;
        if (!arg(3, band) || !arg(4, size) || band < 1 || band > pic->bands || size < 0) return probe_usage();
        // The band list has one entry, which is why the result is read from bands[0] below.
        auto v = vuo::sample_preview(pic, {static_cast<std::uint32_t>(band) - 1}, static_cast<std::uint32_t>(size));
        if (!v) return probe_fail(v.error());
        probe_print({{"height", v->height}, {"values", v->bands[0]}, {"width", v->width}});
        return 0;
    }
    // Reached by an unknown command only after the picture has opened, so a bad path is reported
    // before a bad command.
    return probe_usage();
}
