/*
 * Turns the shapes drawn on a picture into a folder that an object detector can learn from. Work
 * areas become windows in picture pixels, the windows are cut into chips, and each object's box
 * goes into the chips that hold its centre. The chips then carry everything the writer needs:
 * position, size, boxes and the side of the split. Boxes must therefore be assigned before the
 * figures are counted or the files written. When no chip is held out, the training half has to be
 * copied to serve as the checking half.
 */
#include "modules/models/detector_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "modules/geo/geotiff_window.h"
#include "modules/geo/png_writer.h"
#include "modules/models/image_chips.h"
#include "modules/models/image_params.h"

namespace vuo {

namespace {

namespace fs = std::filesystem;

// The pointer looks into `object` and is null for a missing key, a value that is not text or a
// parent that is not an object.
const std::string* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Such a shape marks ground to learn from, not an object: it yields a window and is passed over
// when boxes are collected.
bool is_work_area(const FeatureRecord& f) {
    const std::string* role = text_member(f.properties, "role");
    return role && *role == "area";
}

// Converting a double outside the target's range is undefined, so both ends are dealt with before
// the cast. The negated test catches NaN along with zero and negative values.
std::uint32_t pixel_bound(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

double clamp_to(double v, double high) { return std::clamp(v, 0.0, high); }

std::uint8_t to_byte(float v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(double(v) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing belongs to the check, because buffered bytes may fail only when they are flushed.
    if (f) f.close();
    if (!f) return internal_error("writing " + path.string() + " failed");
    return {};
}

Result<void> make_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return internal_error("cannot create " + path.string() + ": " + ec.message());
    return {};
}

}  // namespace

// A name's position in this list becomes its class number, both in the label files and in
// data.yaml, so one and the same list must be used for both.
std::vector<std::string> object_class_names(const Json& project) {
    std::vector<std::string> names;
    if (!project.is_object()) return names;
    auto classes = project.find("classes");
    if (classes == project.end() || !classes->is_array()) return names;
    for (const Json& c : *classes) {
        const std::string* name = text_member(c, "name");
        const std::string* shape = text_member(c, "shape");
        const std::string* role = text_member(c, "role");
        if (!name || !shape || (*shape != "polygon" && *shape != "box")) continue;
        if (role && *role == "area") continue;
        names.push_back(*name);
    }
    return names;
}

// Shapes without a window on this picture are dropped here, so the numbering that decides what is
// held out counts only the windows kept.
std::vector<WorkAreaWindow> work_area_windows(const std::vector<FeatureRecord>& features, const Picture& picture) {
    std::vector<WorkAreaWindow> windows;
    for (const FeatureRecord& f : features) {
        if (!is_work_area(f) || f.geometry.is_null()) continue;
        if (auto w = shape_to_window(picture, f.geometry)) windows.push_back({(*w)[0], (*w)[1], (*w)[2], (*w)[3]});
    }
    return windows;
}

std::optional<LabelledBox> labelled_box(const FeatureRecord& feature, const std::vector<std::string>& classes,
                                        const Picture& picture) {
    if (is_work_area(feature) || feature.geometry.is_null()) return std::nullopt;
    const std::string* name = text_member(feature.properties, "class");
    if (!name) return std::nullopt;
    // The first match wins, so two classes of the same name share the first one's number.
    auto found = std::find(classes.begin(), classes.end(), *name);
    if (found == classes.end()) return std::nullopt;
    auto w = shape_to_window(picture, feature.geometry);
    if (!w) return std::nullopt;
    return LabelledBox{static_cast<std::uint64_t>(found - classes.begin()), (*w)[0], (*w)[1], (*w)[2], (*w)[3]};
}

std::vector<LabelledBox> labelled_boxes(const std::vector<FeatureRecord>& features,
                                        const std::vector<std::string>& classes, const Picture& picture) {
    std::vector<LabelledBox> boxes;
    for (const FeatureRecord& f : features)
        if (auto b = labelled_box(f, classes, picture)) boxes.push_back(*b);
    return boxes;
}

// Lays a grid of 640-pixel chips over each window, starting at its top left corner. A window from
// x 10.4 to 1300.2 covers pixels 10 to 1301, which is 1291 wide, and (1291 + 639) / 640 gives 3
// columns of 640, 640 and 11 pixels.
std::vector<TrainingChip> cut_training_chips(const std::vector<WorkAreaWindow>& windows) {
    std::vector<TrainingChip> chips;
    const std::size_t n = windows.size();
    for (std::size_t k = 0; k < n; ++k) {
        const WorkAreaWindow& w = windows[k];
        // Rounded outwards, so pixels only partly inside the area are kept; bounds left of or
        // above the picture become 0.
        const std::uint32_t x0 = pixel_bound(std::floor(w.x0)), y0 = pixel_bound(std::floor(w.y0));
        const std::uint32_t x1 = pixel_bound(std::ceil(w.x1)), y1 = pixel_bound(std::ceil(w.y1));
        // An empty or reversed window has size 0 and yields no chips.
        const std::uint64_t width = x1 > x0 ? x1 - x0 : 0, height = y1 > y0 ? y1 - y0 : 0;
        const std::uint64_t columns = (width + kTrainingChipSize - 1) / kTrainingChipSize;
        const std::uint64_t rows = (height + kTrainingChipSize - 1) / kTrainingChipSize;
        // Whole areas are held out, never single chips of one. One area holds out none, two or
        // three hold out the last, and from four on it is every fourth: of 5 areas only index 3,
        // of 8 indexes 3 and 7.
        const bool held_out = n > 1 && (k % 4 == 3 || (n < 4 && k == n - 1));
        for (std::uint64_t r = 0; r < rows; ++r)
            for (std::uint64_t c = 0; c < columns; ++c) {
                TrainingChip chip;
                chip.x = static_cast<std::uint32_t>(x0 + kTrainingChipSize * c);
                chip.y = static_cast<std::uint32_t>(y0 + kTrainingChipSize * r);
                chip.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTrainingChipSize, width - kTrainingChipSize * c));
                chip.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(kTrainingChipSize, height - kTrainingChipSize * r));
                chip.held_out = held_out;
                chips.push_back(std::move(chip));
            }
    }
    return chips;
}

// Places boxes by their centre and clips them to the chip. With a chip at x 640 that is 640 wide,
// a box from 600 to 700 has its centre at 650 and is stored as 0 to 60.
std::uint64_t assign_boxes_to_chips(const std::vector<LabelledBox>& boxes, std::vector<TrainingChip>& chips) {
    std::uint64_t outside = 0;
    for (const LabelledBox& b : boxes) {
        const double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
        bool placed = false;
        for (TrainingChip& chip : chips) {
            const double x = chip.x, y = chip.y, w = chip.width, h = chip.height;
            // The far edges are excluded, so a centre exactly on the line between two neighbours
            // belongs to one chip only. The search goes on after a hit, because work areas may
            // overlap and every chip showing the centre needs the box.
            if (!(x <= cx && cx < x + w && y <= cy && cy < y + h)) continue;
            chip.boxes.push_back({b.class_index, clamp_to(b.x0 - x, w), clamp_to(b.y0 - y, h), clamp_to(b.x1 - x, w),
                                  clamp_to(b.y1 - y, h)});
            placed = true;
        }
        if (!placed) ++outside;
    }
    return outside;
}

// Boxes are counted per chip, so one lying in two overlapping areas counts twice.
TrainingFigures training_figures(const std::vector<TrainingChip>& chips, std::uint64_t outside) {
    TrainingFigures f;
    f.boxes_outside = outside;
    f.chips = chips.size();
    for (const TrainingChip& c : chips) (c.held_out ? f.boxes_tested : f.boxes_learned) += c.boxes.size();
    return f;
}

// For a largest side of 600, (600 + 31) / 32 * 32 gives 608, while 640 stays 640. The floor of 64
// also covers an empty list.
std::int64_t training_size(const std::vector<TrainingChip>& chips) {
    std::int64_t largest = 0;
    for (const TrainingChip& c : chips) largest = std::max<std::int64_t>({largest, c.width, c.height});
    return std::max<std::int64_t>(64, (largest + 31) / 32 * 32);
}

Json training_scale(const Picture& picture) {
    return picture.sample_type == SampleType::u8 ? Json(255) : Json("auto");
}

// Centre and size as fractions of the chip. Class 2 from (0, 0) to (64, 32) in a 640 by 640 chip
// gives "2 0.050000 0.025000 0.100000 0.050000".
std::string label_line(const LabelledBox& box, std::uint32_t width, std::uint32_t height) {
    const double w = width, h = height;
    char text[160];
    // snprintf follows the C locale here: the server never changes LC_NUMERIC, so the point is a point.
    std::snprintf(text, sizeof text, "%llu %.6f %.6f %.6f %.6f\n", static_cast<unsigned long long>(box.class_index),
                  (box.x0 + box.x1) / 2 / w, (box.y0 + box.y1) / 2 / h, (box.x1 - box.x0) / w, (box.y1 - box.y0) / h);
    return text;
}

// Names and path are written as JSON strings, which YAML reads as double-quoted text, so a colon,
// quote or line break in a class name cannot change the structure.
std::string data_yaml_text(const fs::path& folder, const std::vector<std::string>& classes) {
    auto quoted = [](const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::string text = "path: " + quoted(folder.string()) + "\ntrain: images/train\nval: images/val\nnames:\n";
    for (std::size_t i = 0; i < classes.size(); ++i)
        text += "  " + std::to_string(i) + ": " + quoted(classes[i]) + "\n";
    return text;
}

Result<void> write_training_data(const fs::path& folder, const PicturePtr& picture, const Json& scale,
                                 const std::vector<TrainingChip>& chips, const std::vector<std::string>& classes) {
    auto settings = read_picture_model_settings(Json{{"bands", {1, 2, 3}}, {"scale", scale}, {"input_size", kTrainingChipSize}});
    if (!settings) return settings.error();
    auto reader = prepare_chip_reader(picture, *settings);
    if (!reader) return reader.error();
    // The cut holds three planes of side * side values one after the other, not interleaved
    // pixels. A chip smaller than `side` uses only the top left part of each plane.
    const std::size_t side = reader->chip_size, plane = side * side;
    std::vector<unsigned char> rgb;
    for (std::size_t number = 0; number < chips.size(); ++number) {
        const TrainingChip& chip = chips[number];
        auto cut = cut_chip(*reader, chip.x, chip.y);
        if (!cut) return cut.error();
        rgb.resize(std::size_t(chip.width) * chip.height * 3);
        unsigned char* out = rgb.data();
        for (std::uint32_t row = 0; row < chip.height; ++row)
            for (std::uint32_t col = 0; col < chip.width; ++col) {
                const std::size_t at = std::size_t(row) * side + col;
                *out++ = to_byte(cut->values[at]);
                *out++ = to_byte(cut->values[plane + at]);
                *out++ = to_byte(cut->values[2 * plane + at]);
            }
        const char* split = chip.held_out ? "val" : "train";
        const fs::path images = folder / "images" / split, labels = folder / "labels" / split;
        // Made as chips need them, so the val folders exist only if some chip is held out.
        if (auto made = make_folder(images); !made) return made.error();
        if (auto made = make_folder(labels); !made) return made.error();
        auto png = encode_png_rgb(rgb.data(), chip.width, chip.height);
        if (!png) return png.error();
        // The shared number ties a picture to its label file.
        const std::string stem = "chip" + std::to_string(number);
        if (auto w = write_file(images / (stem + ".png"), *png); !w) return w.error();
        // A chip without boxes still gets its label file, an empty one, which tells the trainer
        // that nothing is to be found there.
        std::string lines;
        for (const LabelledBox& b : chip.boxes) lines += label_line(b, chip.width, chip.height);
        if (auto w = write_file(labels / (stem + ".txt"), lines); !w) return w.error();
    }
    return write_file(folder / "data.yaml", data_yaml_text(folder, classes));
}

Result<void> copy_training_to_val(const fs::path& folder) {
    for (const char* part : {"images", "labels"}) {
        const fs::path train = folder / part / "train", val = folder / part / "val";
        if (auto made = make_folder(val); !made) return made.error();
        std::error_code ec;
        fs::directory_iterator it(train, ec), end;
        if (ec) return internal_error("cannot list " + train.string() + ": " + ec.message());
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            fs::copy_file(it->path(), val / it->path().filename(), fs::copy_options::overwrite_existing, ec);
            if (ec) return internal_error("cannot copy " + it->path().string() + ": " + ec.message());
        }
        // A failed increment turns the iterator into the end one, so the loop may stop without
        // reaching its own test; this check catches that case.
        if (ec) return internal_error("cannot list " + train.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace vuo
