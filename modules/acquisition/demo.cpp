/*
 * Invents archive scenes and their pictures from hashes, so nothing has to be stored for the same
 * question to get the same answer. demo_search lays a grid of cells over the area's bounding box,
 * hashes each touching cell with each time step, filters by cloud, and builds JSON only for the
 * scenes it returns. demo_picture needs just the scene: the hash of its id shapes the wave and its
 * footprint places the grid. Changing the seed text, the hash or the bit positions changes the
 * ids, values and pictures.
 */
#include "modules/acquisition/demo.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kernel/document.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/numbers.h"

namespace vuo {

namespace {

constexpr double kCellDegrees = 0.2;
// Counts the cells of the bounding box, touched or not: 70 by 70 (4900) passes, 71 by 71 (5041) is
// refused.
constexpr std::int64_t kMaxCells = 5000;
constexpr std::int64_t kRevisitSeconds = 518400;
constexpr std::int64_t kMaxAnswer = 500;
constexpr double kOpticalGsd[] = {0.5, 1.0, 3.0, 10.0};
constexpr double kRadarGsd = 5.0;
constexpr int kPictureSize = 64;
const char* const kTooLarge = "The area is too large for the demo archive. Draw a smaller one.";

std::int64_t cell_of(double degrees) { return saturating_int64(std::floor(degrees / kCellDegrees)); }

double cell_edge(std::int64_t cell) { return static_cast<double>(cell) * kCellDegrees; }
// The 1 is added after the conversion to double, where it cannot overflow a saturated cell number.
double cell_far_edge(std::int64_t cell) { return (static_cast<double>(cell) + 1.0) * kCellDegrees; }

// Gives 0 to 100. The search filter and build_demo_scene both use it, so the value tested is the
// value shown.
std::uint64_t cloud_of(std::uint64_t h) { return (h >> 24) % 101; }

// One kept scene while scanning: enough to order it and to build it afterwards.
struct Candidate {
    std::int64_t millis;
    std::uint64_t id_bits;  // the top 48 bits of the seed hash: the id's hex digits in the same order
    std::uint64_t seed;
    std::int64_t i;
    std::int64_t j;
    std::uint64_t rank;  // scan order, so equal scenes keep the order they were found in
};

// The rank makes this a total order, which std::partial_sort needs for a repeatable result because
// it is not stable.
bool newer_first(const Candidate& a, const Candidate& b) {
    if (a.millis != b.millis) return a.millis > b.millis;
    if (a.id_bits != b.id_bits) return a.id_bits < b.id_bits;
    return a.rank < b.rank;
}

// Floor also rounds towards the past before 1970: half a second before the epoch gives -1, not 0.
std::int64_t unix_seconds(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(TimePoint t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    // Unsigned, because a negative char would be sign-extended and flip the upper bits of the
    // hash.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Only the product is cut to the space left, so `out` must have room for the three numbers and
// their colons: at most 63 characters. Cell 61, 25 at 1704067200 for optical gives
// "61:25:1704067200:optical", 24 characters with no closing zero.
std::size_t demo_seed_text(char* out, std::size_t size, std::int64_t i, std::int64_t j, std::int64_t seconds,
                           std::string_view product) {
    char* p = out;
    char* end = out + size;
    p = std::to_chars(p, end, i).ptr;
    *p++ = ':';
    p = std::to_chars(p, end, j).ptr;
    *p++ = ':';
    p = std::to_chars(p, end, seconds).ptr;
    *p++ = ':';
    std::size_t room = static_cast<std::size_t>(end - p);
    std::size_t n = std::min(room, product.size());
    std::copy_n(product.data(), n, p);
    return static_cast<std::size_t>(p - out) + n;
}

Scene build_demo_scene(std::uint64_t seed, const Json& footprint, TimePoint at, const std::string& product) {
    Json cloud;
    double gsd;
    if (product == "sar") {
        cloud = 0;
        gsd = kRadarGsd;
    } else {
        cloud = cloud_of(seed);
        // Two bits give 0 to 3, exactly the indexes of the table; a table of another length needs
        // another way to pick.
        gsd = kOpticalGsd[(seed >> 40) & 3];
    }
    static const char kHex[] = "0123456789abcdef";
    std::string id = "demo-";
    // Reads four bits at a time from the top: the shifts run from 60 down to 16, the same 48 bits
    // as Candidate::id_bits.
    for (int k = 0; k < 12; ++k) id += kHex[(seed >> (60 - 4 * k)) & 0xf];
    Json scene = Json::object();
    scene["acquired_at"] = time_text(at);
    scene["area_km2"] = static_cast<double>(geometry_area_km2(footprint));
    scene["cloud_cover"] = std::move(cloud);
    scene["footprint"] = footprint;
    scene["gsd_m"] = gsd;
    scene["id"] = std::move(id);
    scene["product"] = product;
    return scene;
}

Result<std::vector<Scene>> demo_search(const Json& area, const ArchiveQuery& query) {
    std::vector<Position> positions = all_positions(area);
    if (positions.empty()) return invalid(kTooLarge);
    double west = positions[0].x, east = west, south = positions[0].y, north = south;
    for (const Position& p : positions) {
        west = std::min(west, p.x);
        east = std::max(east, p.x);
        south = std::min(south, p.y);
        north = std::max(north, p.y);
    }
    // For example west 12.1 and east 12.5 give cells 60 and 62, so three columns.
    const std::int64_t a = cell_of(west), b = cell_of(east), c = cell_of(south), d = cell_of(north);
    // In 128 bits: saturated cell numbers may span the whole 64-bit range.
    const __int128 columns = static_cast<__int128>(b) - a + 1;
    const __int128 rows = static_cast<__int128>(d) - c + 1;
    if (columns <= 0 || rows <= 0 || columns * rows > kMaxCells) return invalid(kTooLarge);

    // Times count from the window's own start. A search starting one day later gets other seeds
    // and ids, while one starting exactly six days later meets the shared times again.
    const std::int64_t start_seconds = unix_seconds(query.start);
    const std::int64_t start_millis = unix_millis(query.start);
    const std::int64_t end_millis = unix_millis(query.end);
    const std::int64_t step_millis = kRevisitSeconds * 1000;
    const bool sar = query.product == "sar";
    const std::uint64_t max_cloud = query.max_cloud < 0 ? 0 : static_cast<std::uint64_t>(query.max_cloud);
    // Needed beside the clamp above: with a negative limit clamped to 0, cloudless scenes would
    // still pass.
    const bool none_pass = !sar && query.max_cloud < 0;

    std::vector<Candidate> kept;
    std::uint64_t rank = 0;
    char seed[128];
    // The loops leave after the last cell's work, so the counter is never raised past it, even at
    // the largest 64-bit number.
    for (std::int64_t i = a;; ++i) {
        for (std::int64_t j = c;; ++j) {
            Json rect = bbox_polygon(cell_edge(i), cell_edge(j), cell_far_edge(i), cell_far_edge(j));
            if (shapes_intersect(rect, area) && !none_pass) {
                std::int64_t seconds = start_seconds;
                // Both ends count: from the 1st to the 13th gives the 1st, 7th and 13th. An end
                // before the start gives none.
                for (std::int64_t at = start_millis; at <= end_millis; at += step_millis, seconds += kRevisitSeconds) {
                    std::size_t n = demo_seed_text(seed, sizeof seed, i, j, seconds, query.product);
                    std::uint64_t h = fnv1a_64(std::string_view(seed, n));
                    if (sar || cloud_of(h) <= max_cloud) kept.push_back({at, h >> 16, h, i, j, rank++});
                }
            }
            if (j == d) break;
        }
        if (i == b) break;
    }

    const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(query.limit, 0, kMaxAnswer));
    const std::size_t take = std::min(wanted, kept.size());
    // Sorts only the part that is returned; the order of the rest is unspecified.
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(), newer_first);
    std::vector<Scene> scenes;
    scenes.reserve(take);
    for (std::size_t k = 0; k < take; ++k) {
        const Candidate& s = kept[k];
        Json rect = bbox_polygon(cell_edge(s.i), cell_edge(s.j), cell_far_edge(s.i), cell_far_edge(s.j));
        scenes.push_back(build_demo_scene(s.seed, rect, TimePoint(std::chrono::milliseconds(s.millis)), query.product));
    }
    return scenes;
}

std::string demo_picture_row(const DemoWave& wave, int row) {
    std::string line;
    // The widest value, "-25.000", takes seven characters, and the space makes eight.
    line.reserve(kPictureSize * 8);
    const double y = static_cast<double>(row) / 63.0;
    char buf[64];
    for (int col = 0; col < kPictureSize; ++col) {
        // Each wave adds at most a quarter either way around 0.5, so v stays between 0 and 1.
        double v = std::sin(static_cast<double>(col) / 63.0 * wave.a + wave.p) * 0.25 + 0.5 +
                   std::cos(y * wave.b + wave.q) * 0.25;
        // Radar turns the range over and stretches it: v = 0.6 becomes -10, v = 0 becomes -25.
        double value = wave.sar ? (1.0 - v) * -25.0 : v;
        auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
        if (col) line += ' ';
        line.append(buf, written.ptr);
    }
    return line;
}

Result<std::string> demo_picture(const Json& scene) {
    static const Json kNothing;
    const Json* footprint = &kNothing;
    if (scene.is_object())
        if (auto it = scene.find("footprint"); it != scene.end()) footprint = &*it;
    std::vector<Position> positions = all_positions(*footprint);
    double west = std::numeric_limits<double>::infinity(), east = -west;
    double south = west, north = -west;
    bool any = false;
    for (const Position& p : positions) {
        if (std::isnan(p.x) || std::isnan(p.y)) continue;
        any = true;
        west = std::min(west, p.x);
        east = std::max(east, p.x);
        south = std::min(south, p.y);
        north = std::max(north, p.y);
    }
    if (!any) return invalid("A scene has no footprint.");
    const double span = east - west;
    // Negated so that a NaN width, as from infinite corners, is refused as well.
    if (!(span > 0)) return invalid("A scene footprint has no width.");

    std::string id;
    if (auto it = scene.find("id"); it != scene.end() && it->is_string()) id = it->get<std::string>();
    const std::uint64_t h = fnv1a_64(id);
    DemoWave wave;
    // Both factors lie between 2 and 6; the phases below run from 0 to 6.27, just under a full
    // turn.
    wave.a = static_cast<int>(h % 5) + 2;
    wave.b = static_cast<int>((h >> 8) % 5) + 2;
    wave.p = static_cast<double>((h >> 16) % 628) / 100.0;
    wave.q = static_cast<double>((h >> 28) % 628) / 100.0;
    auto product = scene.find("product");
    wave.sar = product != scene.end() && *product == Json("sar");

    std::string text = "ncols 64\nnrows 64\n";
    text += "xllcorner " + plain_decimal_text(west) + "\n";
    text += "yllcorner " + plain_decimal_text(south) + "\n";
    // Cells are square and sized by the width alone: 0.2 degrees gives 0.003125. A footprint that
    // is not square gets a grid of another height than its own.
    text += "cellsize " + plain_decimal_text(span / kPictureSize) + "\n";
    text += "NODATA_value -9999\n";
    // In this format the first line is the northernmost row, although yllcorner names the southern
    // edge.
    for (int row = 0; row < kPictureSize; ++row) {
        text += demo_picture_row(wave, row);
        text += '\n';
    }
    return text;
}

}  // namespace vuo
