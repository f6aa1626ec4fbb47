#pragma once
// The demonstration provider: invented scenes that are the same every time, and their small pictures.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error.h"
#include "kernel/json.h"
#include "modules/acquisition/common.h"

namespace vuo {

// 64-bit FNV-1a over the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);
// Writes "<i>:<j>:<unix seconds>:<product>", the seed of one cell at one time, into `out`; answers its length.
std::size_t demo_seed_text(char* out, std::size_t size, std::int64_t i, std::int64_t j, std::int64_t seconds,
                           std::string_view product);

// The kept scenes of every 0.2-degree cell the area touches, every 6 days of the window, newest first then
// by id, at most min(limit, 500).
Result<std::vector<Scene>> demo_search(const Json& area, const ArchiveQuery& query);
// One invented scene: cloud and resolution from the seed hash, "demo-" and its top 48 bits as the id.
Scene build_demo_scene(std::uint64_t seed, const Json& footprint, TimePoint at, const std::string& product);
// A 64 × 64 ESRI ASCII grid over the scene's footprint, the same for the same scene.
Result<std::string> demo_picture(const Json& scene);

// The wave of one picture, derived from its id's hash.
struct DemoWave {
    int a = 2;
    int b = 2;
    double p = 0;
    double q = 0;
    bool sar = false;
};
// Row `row` (0 to 63): 64 values with three decimals, one space between, no line end.
std::string demo_picture_row(const DemoWave& wave, int row);

}  // namespace vuo
