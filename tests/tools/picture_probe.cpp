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

namespace {

using vuo::Json;

int probe_fail(const vuo::Error& e) {
    std::cerr << "Error: " << e.message << "\n";
    return vuo::exit_code(e.kind);
}

int probe_usage() {
    std::cerr << "usage: vuo_picture_probe info|check|value|rows|window|preview|project|unproject ...\n";
    return 2;
}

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
    out["nodata"] = p.nodata && std::isfinite(*p.nodata) ? Json(*p.nodata) : Json(nullptr);
    out["notes"] = notes;
    out["planar"] = p.planar;
    out["sample_type"] = vuo::sample_type_name(p.sample_type);
    out["transform"] = Json::array();
    for (double v : p.transform) out["transform"].push_back(v);
    return out;
}

int probe_check(const vuo::PicturePtr& p) {
    std::uint64_t blocks = 0;
    for (std::size_t l = 0; l < p->levels.size(); ++l) {
        const auto& L = p->levels[l];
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return probe_usage();
    std::string cmd = argv[1];
    if (cmd == "project" || cmd == "unproject") {
        unsigned code = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        std::vector<std::uint16_t> keys = {1, 1, 0, 1, 3072, 0, 1, static_cast<std::uint16_t>(code)};
        auto crs = vuo::crs_from_geo_keys(keys);
        if (!crs) return probe_fail(crs.error());
        std::string line;
        char buf[128];
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            double a = 0, b = 0;
            if (!(in >> a >> b)) continue;
            auto [x, y] = cmd == "project" ? vuo::project_lonlat(crs->kind, crs->zone, a, b)
                                           : vuo::unproject_to_lonlat(crs->kind, crs->zone, a, b);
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
    auto arg = [&](int i, double& out) { return i < argc && probe_number(argv[i], out); };
    if (cmd == "info") {
        probe_print(probe_info(*pic));
        return 0;
    }
    if (cmd == "check") return probe_check(pic);
    if (cmd == "value") {
        double lon, lat, band;
        if (!arg(3, lon) || !arg(4, lat) || !arg(5, band) || band < 1 || band > pic->bands) return probe_usage();
        auto v = vuo::picture_value_at(pic, lon, lat, static_cast<std::uint32_t>(band) - 1);
        if (!v) return probe_fail(v.error());
        if (v->outside) probe_print({{"outside", true}});
        else probe_print({{"column", v->column}, {"row", v->row}, {"valid", v->valid}, {"value", v->value}});
        return 0;
    }
    if (cmd == "rows") {
        double band, first, end;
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
        auto v = vuo::sample_preview(pic, {static_cast<std::uint32_t>(band) - 1}, static_cast<std::uint32_t>(size));
        if (!v) return probe_fail(v.error());
        probe_print({{"height", v->height}, {"values", v->bands[0]}, {"width", v->width}});
        return 0;
    }
    return probe_usage();
}
