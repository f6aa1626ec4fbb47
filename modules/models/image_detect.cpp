/*
 * Turns raw model outputs into scored boxes, removes overlapping ones of the same class, and
 * writes the rest as map polygons. decode_detections reads either one combined array or separate
 * outputs, drops low scores, and hands back boxes sorted best first. suppress_overlaps compares
 * boxes through a grid of cells, so that distant boxes need not be tested against each other.
 * Corners stay in pixels until detection_ring applies the picture's transform and unprojects them.
 */
#include "modules/models/image_detect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "kernel/text.h"
#include "modules/geo/geotiff_crs.h"

namespace vuo {

namespace {

// Also what best_score returns, with index 0, when every score is NaN or there are none.
constexpr float kLowestScore = -std::numeric_limits<float>::max();

Error shape_error(const std::vector<std::uint64_t>& shape) {
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? " x " : "") + std::to_string(shape[i]);
    return invalid("The model's answer has the shape " + dims +
                   ", which Vuo Zurur does not know for detection. It reads [1, boxes, 4 + classes], [1, 4 + classes, "
                   "boxes] or separate boxes, scores and classes. Check that `classes` lists every class.");
}

Error several_answers_error() {
    return invalid("The model gives several answers but not as boxes (a list of 4 numbers each) with scores. Vuo "
                   "Zurur reads boxes with scores and, optionally, classes.");
}

// The first strictly greatest score and its position; a NaN never wins.
template <class At>
std::pair<float, std::uint64_t> best_score(std::size_t count, At at) {
    float best = kLowestScore;
    std::uint64_t index = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const float v = at(k);
        // Strictly greater keeps the first of equal scores: 0.2, 0.7, 0.7 gives index 1.
        // Comparisons with NaN are false, so NaN is passed over.
        if (v > best) best = v, index = k;
    }
    return {best, index};
}

// Centre and size 100, 50, 20, 10 become the corners (90, 45) and (110, 55). Otherwise the four
// numbers are already corners and are stored unchanged, even if they are in reverse order.
void set_corners(Detection& d, float a, float b, float c, float e, bool centre_size) {
    if (centre_size) {
        d.x1 = a - c / 2;
        d.y1 = b - e / 2;
        d.x2 = a + c / 2;
        d.y2 = b + e / 2;
    } else {
        d.x1 = a, d.y1 = b, d.x2 = c, d.y2 = e;
    }
}

// Infinite scores are refused as well as NaN, so the later sorts by score have a consistent order.
bool keeps(float score, float threshold) { return std::isfinite(score) && score >= threshold; }

// Reads the last two dimensions as a table of boxes by numbers, in either orientation. Each box
// has 4 coordinates, perhaps an objectness value, then one score per class. Kept boxes stay in the
// model's order; the caller sorts them.
Result<std::vector<Detection>> decode_combined(const ModelOutput& out, const PictureModelSettings& settings) {
    const auto& shape = out.shape;
    if (shape.size() < 2) return shape_error(shape);
    const std::uint64_t R = shape[shape.size() - 2], K = shape[shape.size() - 1];
    // Rules out overflow before R * K is formed. The product must match the value count, so any
    // leading dimensions have to multiply to 1, as in [1, 84, 8400].
    if (R != 0 && K > std::numeric_limits<std::uint64_t>::max() / R) return shape_error(shape);
    if (R * K != out.values.size()) return shape_error(shape);
    const std::uint64_t C = settings.classes.size();
    bool rows = false;
    // With C classes listed, one axis must be exactly C + 4 or C + 5 long, and C + 4 is tried
    // first. For 80 classes, 84 x 8400 holds the boxes in columns and 8400 x 85 holds them in rows
    // with objectness.
    if (C > 0) {
        if (R == C + 4 && K == C + 4) rows = true;
        else if (R == C + 4) rows = false;
        else if (K == C + 4) rows = true;
        else if (R == C + 5 && K == C + 5) rows = true;
        else if (R == C + 5) rows = false;
        else if (K == C + 5) rows = true;
        else return shape_error(shape);
    } else {
        // Without a class list, an axis of 4 or less cannot hold 4 coordinates and a score, so it
        // must count the boxes. If both are longer, the longer one is taken as the box count.
        if (R <= 4 && K <= 4) return shape_error(shape);
        if (R <= 4) rows = true;
        else if (K <= 4) rows = false;
        else rows = R >= K;
    }
    const std::uint64_t N = rows ? R : K, A = rows ? K : R;
    const bool objectness = C > 0 && A == C + 5;
    const std::uint64_t first_class = objectness ? 5 : 4;
    // Here every format but xyxy means centre and size, while decode_separate does so just for
    // xywh.
    const bool centre_size = settings.box_format != BoxFormat::xyxy;
    const float* v = out.values.data();
    // By columns, the numbers of one box lie N apart: with 8400 boxes, number 4 of box 2 is at 4 ×
    // 8400 + 2 = 33602.
    auto number = [&](std::uint64_t i, std::uint64_t k) { return rows ? v[i * A + k] : v[k * N + i]; };
    std::vector<Detection> kept;
    for (std::uint64_t i = 0; i < N; ++i) {
        auto [score, cls] = best_score(A - first_class, [&](std::size_t k) { return number(i, first_class + k); });
        // Multiplied in before the threshold test: a class score of 0.9 with objectness 0.5 counts
        // as 0.45.
        if (objectness) score *= number(i, 4);
        if (!keeps(score, settings.score_threshold)) continue;
        Detection d;
        d.cls = cls;
        d.score = score;
        set_corners(d, number(i, 0), number(i, 1), number(i, 2), number(i, 3), centre_size);
        kept.push_back(d);
    }
    return kept;
}

// Negatives and NaN are 0; halves away from zero; past the 64-bit range its largest value.
std::uint64_t class_number(float value) {
    if (!(value > 0)) return 0;
    const double r = std::round(static_cast<double>(value));
    // 2^64 is exact as a double, unlike the largest 64-bit integer, and casting a value this large
    // would be undefined.
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// Finds the outputs by shape and name: boxes are the first output whose last dimension is 4, while
// scores and classes go by name and fall back to the first output not yet taken. Outputs are told
// apart by address, so these pointers must stay pointers into `outputs`.
Result<std::vector<Detection>> decode_separate(const std::vector<ModelOutput>& outputs,
                                               const PictureModelSettings& settings) {
    const ModelOutput* boxes = nullptr;
    for (const ModelOutput& o : outputs)
        if (!o.shape.empty() && o.shape.back() == 4 && o.values.size() % 4 == 0) {
            boxes = &o;
            break;
        }
    if (!boxes) return several_answers_error();
    std::vector<const ModelOutput*> others;
    for (const ModelOutput& o : outputs)
        if (&o != boxes) others.push_back(&o);
    const ModelOutput* scores = find_output_by_name(outputs, {"score"});
    if (!scores || scores == boxes) scores = others.empty() ? nullptr : others.front();
    if (!scores) return several_answers_error();
    const ModelOutput* classes = find_output_by_name(outputs, {"class", "label"});
    if (!classes || classes == boxes || classes == scores) {
        classes = nullptr;
        for (const ModelOutput* o : others)
            if (o != scores) {
                classes = o;
                break;
            }
    }
    const std::size_t N = boxes->values.size() / 4;
    // N is tested for 0 first because it is the divisor in the remainder and in S.
    if (N == 0 || scores->values.size() < N || scores->values.size() % N != 0) return several_answers_error();
    const std::size_t S = scores->values.size() / N;
    // A separate class list counts only when each box has a single score. With 100 boxes and 8000
    // scores, S is 80 and the class is the position of the best score instead.
    const bool use_classes = classes && S == 1 && classes->values.size() == N;
    const bool centre_size = settings.box_format == BoxFormat::xywh;
    const float* b = boxes->values.data();
    const float* s = scores->values.data();
    std::vector<Detection> kept;
    for (std::size_t i = 0; i < N; ++i) {
        auto [score, cls] = best_score(S, [&](std::size_t k) { return s[i * S + k]; });
        if (use_classes) cls = class_number(classes->values[i]);
        if (!keeps(score, settings.score_threshold)) continue;
        Detection d;
        d.cls = cls;
        d.score = score;
        set_corners(d, b[4 * i], b[4 * i + 1], b[4 * i + 2], b[4 * i + 3], centre_size);
        kept.push_back(d);
    }
    return kept;
}

// Cells of 512 pixels; NaN is cell 0 and values past the range its ends.
std::int64_t cell_of(float v) {
    if (std::isnan(v)) return 0;
    // floor rather than truncation, so −1 falls in cell −1 and does not share cell 0 with small
    // positive values.
    const double c = std::floor(static_cast<double>(v) / 512.0);
    if (c >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (c <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(c);
}

// Cells a box touches. Its count() relies on ranges from cells_of, whose ends are at most 64
// apart, so the sizes cannot overflow and the count stays within 65 × 65 = 4225.
struct CellRange {
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;  // both ends included; empty when an end is before its start
    bool empty() const { return x1 < x0 || y1 < y0; }
    // Cells listed, saturating well past the large-box bound.
    std::uint64_t count() const {
        if (empty()) return 0;
        return std::uint64_t(x1 - x0 + 1) * std::uint64_t(y1 - y0 + 1);
    }
    bool meets(const CellRange& o) const {
        return !empty() && !o.empty() && x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1;
    }
};

// At most 65 cells along each axis from the first corner's cell.
CellRange cells_of(const Detection& d) {
    CellRange r;
    r.x0 = cell_of(d.x1);
    r.y0 = cell_of(d.y1);
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The comparison avoids signed overflow when the first cell is near the largest value. A
    // second corner in an earlier cell leaves the end before the start, which makes the range
    // empty. A box from x 500 to 1100 spans cells 0 to 2.
    r.x1 = std::min(r.x0 > max - 64 ? max : r.x0 + 64, cell_of(d.x2));
    r.y1 = std::min(r.y0 > max - 64 ? max : r.y0 + 64, cell_of(d.y2));
    return r;
}

// Cells to the first of a chain of kept boxes listed there (open addressing, grown at half full).
class CellTable {
public:
    // The slot count must stay a power of two, since find() wraps positions with a mask; grow()
    // doubles it.
    CellTable() { slots_.assign(1024, Slot{}); }
    std::uint32_t head(std::int64_t x, std::int64_t y) const {
        const Slot& s = slots_[find(x, y)];
        return s.used ? s.head : kEnd;
    }
    // Puts the new entry at the front of the cell's chain, so the latest kept box is met first.
    // Growth comes before the slot is looked up, because it replaces the slots and would leave the
    // reference dangling.
    void push(std::int64_t x, std::int64_t y, std::uint32_t kept) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot& s = slots_[find(x, y)];
        if (!s.used) {
            s = Slot{x, y, kEnd, true};
            ++used_;
        }
        links_.push_back({kept, s.head});
        s.head = static_cast<std::uint32_t>(links_.size() - 1);
    }
    // `kept` is a position in the caller's list of kept boxes, `next` a position in links_ or
    // kEnd.
    struct Link {
        std::uint32_t kept, next;
    };
    const Link& link(std::uint32_t i) const { return links_[i]; }
    bool empty() const { return used_ == 0; }
    static constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();

private:
    struct Slot {
        std::int64_t x = 0, y = 0;
        std::uint32_t head = kEnd;
        bool used = false;
    };
    // Returns the cell's slot, or the free slot where it belongs. The probing ends because push()
    // keeps at least half of the slots free.
    std::size_t find(std::int64_t x, std::int64_t y) const {
        const std::size_t mask = slots_.size() - 1;
        std::uint64_t h = std::uint64_t(x) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t(y) + 0x7F4A7C159E3779B9ull) * 0xC2B2AE3D27D4EB4Full;
        std::size_t i = static_cast<std::size_t>(h ^ (h >> 29)) & mask;
        while (slots_[i].used && (slots_[i].x != x || slots_[i].y != y)) i = (i + 1) & mask;
        return i;
    }
    // Each used slot is placed anew because the mask has changed. Chains need no change: heads and
    // links are positions in links_, which is not touched.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{});
        for (const Slot& s : old)
            if (s.used) slots_[find(s.x, s.y)] = s;
    }
    std::vector<Slot> slots_;
    std::vector<Link> links_;
    std::size_t used_ = 0;
};

// Past this many cells a box is compared by its cell range instead of being listed, so huge boxes made up by
// a model cannot fill memory with cell entries.
constexpr std::uint64_t kMaxListedCells = 256;

}  // namespace

// Returns the first output, in the model's order, whose name contains one of the words. Names are
// lowered but the words are not, so pass them in lower case. The pointer lasts as long as
// `outputs` does.
const ModelOutput* find_output_by_name(const std::vector<ModelOutput>& outputs,
                                       std::initializer_list<std::string_view> words) {
    for (const ModelOutput& o : outputs) {
        const std::string name = ascii_lower(o.name);
        for (std::string_view w : words)
            if (name.find(w) != std::string::npos) return &o;
    }
    return nullptr;
}

Result<std::vector<Detection>> decode_detections(const std::vector<ModelOutput>& outputs,
                                                 const PictureModelSettings& settings) {
    auto kept = outputs.size() == 1 ? decode_combined(outputs.front(), settings) : decode_separate(outputs, settings);
    if (!kept) return kept.error();
    // Sorting comes before the cut, so the boxes given up at the limit are those with the lowest
    // scores.
    std::stable_sort(kept->begin(), kept->end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
    if (kept->size() > kMaxChipDetections) kept->resize(kMaxChipDetections);
    return kept;
}

// Area shared by both boxes divided by the area they cover together. Two 10 x 10 boxes shifted by
// 5 along x share 50 of 150, which gives 0.333. Reversed corners count as area 0, and a union of 0
// or NaN gives 0 rather than a division.
double box_overlap(const Detection& a, const Detection& b) {
    const double iw = std::max(0.0, double(std::fmin(a.x2, b.x2)) - double(std::fmax(a.x1, b.x1)));
    const double ih = std::max(0.0, double(std::fmin(a.y2, b.y2)) - double(std::fmax(a.y1, b.y1)));
    const double inter = iw * ih;
    const double area_a = std::max(0.0, double(a.x2) - a.x1) * std::max(0.0, double(a.y2) - a.y1);
    const double area_b = std::max(0.0, double(b.x2) - b.x1) * std::max(0.0, double(b.y2) - b.y1);
    const double uni = area_a + area_b - inter;
    return uni > 0 ? inter / uni : 0;
}

// Takes boxes from the best score down and drops one when a kept box of its class overlaps it by
// more than the threshold; an overlap equal to the threshold stays. Kept boxes are listed in the
// cell table or, if they cover too many cells, in `large`. Positions in `kept` serve as
// identifiers, so it may only grow at the end.
std::vector<Detection> suppress_overlaps(std::vector<Detection> boxes, float iou_threshold) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
    std::vector<Detection> kept;
    std::vector<CellRange> kept_cells;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> large;  // by class: kept boxes not listed in cells
    CellTable table;
    const double threshold = iou_threshold;
    for (const Detection& box : boxes) {
        const CellRange cells = cells_of(box);
        const std::uint64_t count = cells.count();
        auto beats = [&](std::uint32_t k) {
            // The class is checked here because the cell table mixes all classes.
            return kept[k].cls == box.cls && box_overlap(kept[k], box) > threshold;
        };
        bool dropped = false;
        if (auto it = large.find(box.cls); it != large.end())
            for (std::uint32_t k : it->second)
                if (kept_cells[k].meets(cells) && beats(k)) {
                    dropped = true;
                    break;
                }
        if (!dropped && count > 0 && !table.empty()) {
            // The same kept boxes either way: those listed in the box's cells; walk whichever is shorter.
            if (count <= kMaxListedCells || count <= kept.size()) {
                for (std::int64_t cy = cells.y0; cy <= cells.y1 && !dropped; ++cy)
                    for (std::int64_t cx = cells.x0; cx <= cells.x1 && !dropped; ++cx)
                        for (std::uint32_t l = table.head(cx, cy); l != CellTable::kEnd; l = table.link(l).next)
                            if (beats(table.link(l).kept)) {
                                dropped = true;
                                break;
                            }
            } else {
                for (std::uint32_t k = 0; k < kept.size() && !dropped; ++k)
                    if (kept_cells[k].count() <= kMaxListedCells && kept_cells[k].meets(cells) && beats(k))
                        dropped = true;
            }
        }
        if (dropped) continue;
        // Taken before the push, so it is the new box's position in both `kept` and `kept_cells`,
        // which must grow together.
        const std::uint32_t at = static_cast<std::uint32_t>(kept.size());
        kept.push_back(box);
        kept_cells.push_back(cells);
        if (count > kMaxListedCells) {
            large[box.cls].push_back(at);
        } else {
            // A box with an empty cell range is kept but listed nowhere, so it cannot suppress a
            // later box.
            for (std::int64_t cy = cells.y0; count > 0 && cy <= cells.y1; ++cy)
                for (std::int64_t cx = cells.x0; cx <= cells.x1; ++cx) table.push(cx, cy, at);
        }
    }
    return kept;
}

// Four decimals, for output: 0.98766 becomes 9876.6, then 9877, then 0.9877.
double round_score(double value) { return std::round(value * 10000) / 10000; }

// Walks the four corners and repeats the first to close the ring. One corner without a finite
// longitude gives nullopt, so callers leave out the whole box instead of writing a broken polygon.
std::optional<Ring> detection_ring(const Picture& picture, const Detection& box) {
    const double px[5] = {box.x1, box.x2, box.x2, box.x1, box.x1};
    const double py[5] = {box.y1, box.y1, box.y2, box.y2, box.y1};
    const auto& t = picture.transform;
    Ring ring;
    ring.reserve(5);
    for (int i = 0; i < 5; ++i) {
        // The first three transform numbers give X and the next three Y. With 10, 0, 500000 and 0,
        // −10, 4000000, pixel (3, 2) lands at X 500030 and Y 3999980.
        const double X = t[0] * px[i] + t[1] * py[i] + t[2];
        const double Y = t[3] * px[i] + t[4] * py[i] + t[5];
        auto [lon, lat] = unproject_to_lonlat(picture.crs, picture.zone, X, Y);
        if (!std::isfinite(lon)) return std::nullopt;
        ring.push_back({lon, lat});
    }
    return ring;
}

// Used by both detection_feature and boxes_to_records, so the two forms of output carry the same
// members.
Json detection_properties(const Detection& box, const PictureModelSettings& settings, const std::string& picture_name) {
    return {{"class", class_name(settings, static_cast<std::size_t>(box.cls))},
            {"picture", picture_name},
            {"score", round_score(box.score)}};
}

std::optional<Json> detection_feature(const Picture& picture, const Detection& box,
                                      const PictureModelSettings& settings, const std::string& picture_name) {
    // Placement is tried first, so no JSON is built for a box that cannot be placed.
    auto corners = detection_ring(picture, box);
    if (!corners) return std::nullopt;
    Json ring = Json::array();
    for (const Position& p : *corners) ring.push_back(Json::array({p.x, p.y}));
    const std::string name = class_name(settings, static_cast<std::size_t>(box.cls));
    return Json{{"geometry", {{"coordinates", Json::array({ring})}, {"type", "Polygon"}}},
                {"label", name},
                {"properties", detection_properties(box, settings, picture_name)}};
}

}  // namespace vuo
