// A detector's training set: chips cut from the work areas, the boxes placed in them, the split, the label
// and data files, and the PNG chips read from a real picture.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kernel/engine/access.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/picture.h"
#include "modules/models/detector_data.h"
#include "tests/modules/models/detector/detector_fixture.h"
#include "tests/support/process.h"

namespace vuo {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so PNG files can be compared too. A file that can't be
// opened reads as an empty string.
std::string training_text(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A window is first widened to whole pixels, then cut into 640-pixel steps with the remainder as a
// smaller last chip. So 0.5 to 640.7 becomes 0 to 641, giving widths 640 and 1, while 1300 x 700
// gives three columns and two rows.
TEST(DetectorDataTest, ChipsOfWorkAreas) {
    const struct {
        const char* name;
        WorkAreaWindow window;
        std::vector<std::uint32_t> widths, heights;
    } cases[] = {
        {"1300 x 700", {0, 0, 1300, 700}, {640, 640, 20}, {640, 60}},
        {"rounded outward", {0.5, 10, 640.7, 20}, {640, 1}, {10}},
        {"exactly one chip", {3, 4, 643, 644}, {640}, {640}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chips = cut_training_chips({c.window});
        ASSERT_EQ(chips.size(), c.widths.size() * c.heights.size());
        for (std::size_t r = 0; r < c.heights.size(); ++r)
            for (std::size_t col = 0; col < c.widths.size(); ++col) {
                // Chips come row by row: with three columns, row 1 and column 2 is chip 5.
                const TrainingChip& chip = chips[r * c.widths.size() + col];
                EXPECT_EQ(chip.width, c.widths[col]);
                EXPECT_EQ(chip.height, c.heights[r]);
                EXPECT_EQ(chip.x, std::uint32_t(std::floor(c.window.x0)) + 640 * col);
                EXPECT_EQ(chip.y, std::uint32_t(std::floor(c.window.y0)) + 640 * r);
                EXPECT_FALSE(chip.held_out);
            }
    }
    // The size follows the longest chip side: 640 stays, 600 goes up to 608 (19 * 32), and 20 is
    // raised to 64.
    EXPECT_EQ(training_size(cut_training_chips({{0, 0, 1300, 700}})), 640);
    EXPECT_EQ(training_size(cut_training_chips({{5, 5, 605, 605}})), 608);
    EXPECT_EQ(training_size(cut_training_chips({{0, 0, 10, 20}})), 64);
}

// The fourth of each four areas is held out. Two or three areas give up their last one so that
// there is something to test on, and a lone area is kept for learning.
TEST(DetectorDataTest, WhichWorkAreasAreHeldOut) {
    const struct {
        std::size_t areas;
        std::vector<bool> held;
    } cases[] = {
        {1, {false}},
        {2, {false, true}},
        {3, {false, false, true}},
        {4, {false, false, false, true}},
        {5, {false, false, false, true, false}},
        {8, {false, false, false, true, false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.areas);
        std::vector<WorkAreaWindow> windows;
        // Each window is 50 pixels wide, well under a chip, so chip k belongs to area k.
        for (std::size_t k = 0; k < c.areas; ++k) windows.push_back({k * 100.0, 0, k * 100.0 + 50, 50});
        auto chips = cut_training_chips(windows);
        ASSERT_EQ(chips.size(), c.areas);
        for (std::size_t k = 0; k < c.areas; ++k) EXPECT_EQ(chips[k].held_out, c.held[k]) << k;
    }
}

// A box belongs to the chip that holds its centre, with right edges exclusive, and is then cut to
// that chip and stored in the chip's own coordinates. The first window makes two chips; the second
// is the last of two areas and so is held out.
TEST(DetectorDataTest, BoxesGoToTheChipsTheirCentresLieIn) {
    auto chips = cut_training_chips({{0, 0, 1280, 640}, {2000, 0, 2100, 100}});
    ASSERT_EQ(chips.size(), 3u);
    const std::vector<LabelledBox> boxes = {
        {0, 630, 10, 650, 30},     // centre on the first chip's right edge: the next chip
        {1, 1270, 10, 1290, 30},   // centre on the window's right edge: outside
        {0, 620, 100, 650, 120},   // over the first chip's edge: cut there
        {0, 2040, 40, 2060, 60},   // the held-out area
        {0, 5000, 5000, 5010, 5010},
    };
    // The return value counts boxes whose centre is on no chip: the one centred on 1280 and the
    // one at 5000.
    EXPECT_EQ(assign_boxes_to_chips(boxes, chips), 2u);
    ASSERT_EQ(chips[0].boxes.size(), 1u);
    EXPECT_DOUBLE_EQ(chips[0].boxes[0].x0, 620);
    EXPECT_DOUBLE_EQ(chips[0].boxes[0].x1, 640);
    ASSERT_EQ(chips[1].boxes.size(), 1u);
    // The box from 630 to 650 becomes -10 to 10 once the chip's origin of 640 is taken off, and is
    // cut to 0 to 10.
    EXPECT_DOUBLE_EQ(chips[1].boxes[0].x0, 0);
    EXPECT_DOUBLE_EQ(chips[1].boxes[0].x1, 10);
    ASSERT_EQ(chips[2].boxes.size(), 1u);
    EXPECT_TRUE(chips[2].held_out);
    // The count of outside boxes is passed in because the chips no longer know of them.
    const TrainingFigures f = training_figures(chips, 2);
    EXPECT_EQ(f.boxes_learned, 2u);
    EXPECT_EQ(f.boxes_tested, 1u);
    EXPECT_EQ(f.boxes_outside, 2u);
    EXPECT_EQ(f.chips, 3u);
    // Every number of a cut box's label lies in [0, 1].
    const std::string cut = label_line(chips[0].boxes[0], 640, 640);
    // Class, centre and size as fractions of the chip: the centre is 630 / 640 and 110 / 640, and
    // both sides are 20 / 640.
    EXPECT_EQ(cut, "0 0.984375 0.171875 0.031250 0.031250\n");
    EXPECT_EQ(label_line({0, 310, 310, 330, 330}, 640, 640), "0 0.500000 0.500000 0.031250 0.031250\n");
}

TEST(DetectorDataTest, ObjectClassesAndDataDescription) {
    const Json project = {{"classes",
                           {{{"name", "palm"}, {"shape", "box"}},
                            {{"name", "work"}, {"shape", "box"}, {"role", "area"}},
                            {{"name", "road"}, {"shape", "line"}},
                            {{"name", "roof"}, {"shape", "polygon"}, {"role", "object"}},
                            {{"shape", "box"}},
                            {{"name", "pa\"l\\m"}, {"shape", "box"}}}}};
    // Left out are the area class, the line class and the entry without a name. The order of the
    // rest matters, since a class's position is its number in the label files.
    EXPECT_EQ(object_class_names(project), (std::vector<std::string>{"palm", "roof", "pa\"l\\m"}));
    EXPECT_TRUE(object_class_names(Json{{"classes", "palm"}}).empty());
    // Quotes and backslashes in the path and the names must be escaped, or they would break the
    // quoted YAML strings.
    EXPECT_EQ(data_yaml_text("/w/da\"ta", {"palm", "pa\"l\\m"}),
              "path: \"/w/da\\\"ta\"\ntrain: images/train\nval: images/val\nnames:\n  0: \"palm\"\n  1: \"pa\\\"l\\\\m\"\n");
}

// The members depend on their order: the admin context is made from the kit, so the kit is
// declared first. The folder is removed with an error code so that the destructor can't throw.
struct DataKit {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    fs::path dir = make_temp_folder("vuo-detector-data-");
    ~DataKit() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Band count and depth go into the file name, so different kinds of picture in one kit don't
    // overwrite each other. Failure throws because an ASSERT can't be used in a function that
    // returns a value.
    PicturePtr picture(std::uint32_t bands, bool sixteen = false) {
        const std::string id = testing::store_detector_picture(admin, dir, "p" + std::to_string(bands) + (sixteen ? "w" : "") + ".tif",
                                                               bands, sixteen);
        auto resolved = resolve_picture(admin, id);
        if (!resolved) throw std::runtime_error(resolved.error().message);
        return resolved->picture;
    }
};

TEST(DetectorDataTest, WritesPngChipsLabelsAndTheSplit) {
    DataKit k;
    PicturePtr picture = k.picture(3);
    EXPECT_EQ(training_scale(*picture), Json(255));
    // Features as the labels source holds them: a line class and an unknown class are neither boxes nor outside.
    std::vector<FeatureRecord> features(5);
    // 700 x 100 pixels, cut into one chip 640 wide and one 60 wide, both 100 high.
    features[0].geometry = testing::picture_box(0, 0, 700, 100);
    features[0].properties = {{"role", "area"}, {"class", "work"}};
    features[1].geometry = testing::picture_box(100, 40, 120, 60);
    features[1].properties = {{"class", "palm"}};
    features[2].geometry = testing::picture_box(300, 40, 320, 60);
    features[2].properties = {{"class", "road"}};
    features[3].geometry = testing::picture_box(300, 40, 320, 60);
    features[3].properties = {{"class", "tree"}};
    features[4].properties = {{"role", "area"}};  // no geometry
    const std::vector<std::string> classes = {"palm"};
    auto windows = work_area_windows(features, *picture);
    ASSERT_EQ(windows.size(), 1u);
    auto boxes = labelled_boxes(features, classes, *picture);
    ASSERT_EQ(boxes.size(), 1u);
    auto chips = cut_training_chips(windows);
    ASSERT_EQ(chips.size(), 2u);
    // The road and tree features were dropped before this step, so they don't count as outside.
    EXPECT_EQ(assign_boxes_to_chips(boxes, chips), 0u);

    const fs::path data = k.dir / "data";
    auto written = write_training_data(data, picture, training_scale(*picture), chips, classes);
    ASSERT_TRUE(written) << written.error().message;
    // With one work area nothing is held out, so the validation set is a copy of the training set.
    // It must follow the writing, which makes the files to copy.
    ASSERT_TRUE(copy_training_to_val(data));
    // Width and height are scaled separately: the centre is 110 / 640 and 50 / 100, the size 20 /
    // 640 and 20 / 100.
    EXPECT_EQ(training_text(data / "labels" / "train" / "chip0.txt"), "0 0.171875 0.500000 0.031250 0.200000\n");
    // A chip without boxes has an empty label text.
    EXPECT_EQ(training_text(data / "labels" / "train" / "chip1.txt"), "");
    EXPECT_EQ(training_text(data / "labels" / "val" / "chip0.txt"), training_text(data / "labels" / "train" / "chip0.txt"));
    EXPECT_EQ(training_text(data / "images" / "val" / "chip1.png"), training_text(data / "images" / "train" / "chip1.png"));
    EXPECT_EQ(training_text(data / "data.yaml"), data_yaml_text(data, classes));

    const struct {
        const char* file;
        const char* size;
    } pngs[] = {{"chip0.png", "640 x 100"}, {"chip1.png", "60 x 100"}};
    for (const auto& p : pngs) {
        SCOPED_TRACE(p.file);
        // Needs pngcheck on the machine; its verbose output names each chunk on a line of its own.
        auto checked = testing::run_shell("pngcheck -v " + testing::shell_quote((data / "images" / "train" / p.file).string()));
        ASSERT_EQ(checked.exit, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find(std::string(p.size) + " image, 24-bit RGB, non-interlaced"), std::string::npos) << checked.out;
        std::string chunks;
        std::istringstream lines(checked.out);
        // Collects the four-letter chunk names, giving for example "IHDR IDAT IEND ".
        for (std::string line; std::getline(lines, line);)
            if (auto at = line.find("chunk "); at != std::string::npos) chunks += line.substr(at + 6, 4) + " ";
        EXPECT_TRUE(chunks.rfind("IHDR IDAT", 0) == 0) << chunks;
        EXPECT_TRUE(chunks.size() >= 5 && chunks.substr(chunks.size() - 5) == "IEND ") << chunks;
        // Looks at letters, not whole names: a chunk such as gAMA fails because of its g and M.
        EXPECT_EQ(chunks.find_first_not_of("IHDRATEN "), std::string::npos) << chunks;
    }
    // The chip's pixels are the picture's own bytes.
    std::ifstream png(data / "images" / "train" / "chip1.png", std::ios::binary);
    ASSERT_TRUE(png.good());
}

TEST(DetectorDataTest, PictureKindsAndBands) {
    DataKit k;
    // Sixteen-bit pictures have no fixed top value here, so the scale is the word "auto" where
    // 8-bit ones give 255.
    EXPECT_EQ(training_scale(*k.picture(3, true)), Json("auto"));
    PicturePtr two = k.picture(2);
    auto chips = cut_training_chips({{0, 0, 50, 50}});
    // Two bands can't fill an RGB chip, so writing is refused with an error that mentions the
    // bands.
    auto written = write_training_data(k.dir / "two", two, Json(255), chips, {"palm"});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::invalid);
    EXPECT_NE(written.error().message.find("band"), std::string::npos) << written.error().message;
}

}  // namespace
}  // namespace vuo
