// Picture notes from DateTime and GDAL_METADATA.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_notes.h"
#include "tests/support/geotiff_fixture.h"

namespace vuo {
namespace {

std::string notes_item(const std::string& name, const std::string& value) {
    return "<Item name=\"" + name + "\">" + value + "</Item>";
}

TEST(GeoTiffNotes, AcquisitionTimes) {
    struct Case {
        const char* name;
        std::optional<std::string> date_time, metadata;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"exif tag", "2019:07:14 09:30:00", std::nullopt, "2019-07-14T09:30:00Z"},
        {"item wins, fraction dropped", "2019:07:14 09:30:00",
         "<GDALMetadata>" + notes_item("ACQUISITIONDATETIME", "2021-05-03T10:20:30.250Z") + "</GDALMetadata>",
         "2021-05-03T10:20:30Z"},
        {"eight digits", std::nullopt, notes_item("ACQUISITION_DATE", "20210503"), "2021-05-03T00:00:00Z"},
        {"offset is no note, tag not tried", "2019:07:14 09:30:00", notes_item("SENSING_TIME", "2021-05-03T10:20:30+02:00"),
         std::nullopt},
        {"tiff datetime item", std::nullopt, notes_item("TIFFTAG_DATETIME", "2020:01:02 03:04:05"), "2020-01-02T03:04:05Z"},
        {"tag before tiff datetime item", "2019:07:14 09:30:00", notes_item("TIFFTAG_DATETIME", "2020:01:02 03:04:05"),
         "2019-07-14T09:30:00Z"},
        {"blank tag is present", "", notes_item("TIFFTAG_DATETIME", "2020:01:02 03:04:05"), std::nullopt},
        {"not a real day", std::nullopt, notes_item("ACQUISITION_DATE", "2021-02-30"), std::nullopt},
        {"date with dashes", std::nullopt, notes_item("ACQUISITION_DATE", " 2021-05-03ZZ "), "2021-05-03T00:00:00Z"},
        {"lower-case name", std::nullopt, notes_item("acquisition_date", "2021-05-03"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notes_from_texts(c.date_time, c.metadata).acquired_at, c.want);
    }
}

TEST(GeoTiffNotes, HintsProvidersAndProducts) {
    std::string platform(80, 'p');
    platform[59] = ' ';
    std::string md = notes_item("SENSOR_TYPE", "Optical ") + notes_item("PLATFORM", platform) +
                     "<Item name=\"PRODUCT\" sample=\"0\">L2A</Item>";
    auto notes = notes_from_texts(std::nullopt, md);
    EXPECT_EQ(notes.data_type_hint, "optical");
    EXPECT_EQ(notes.provider, std::string(59, 'p'));
    EXPECT_EQ(notes.product, "L2A");
    auto empty_first = notes_from_texts(std::nullopt, notes_item("SENSOR_TYPE", "") + notes_item("DATA_TYPE", "radar"));
    EXPECT_FALSE(empty_first.data_type_hint);
    auto items = metadata_items("<Item name=\"a\"b\">1</Item><Item  name=\"c\" band=\"1\">2</Item>");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(items[1].first, "c");
    EXPECT_EQ(clean_note("  "), std::nullopt);
}

TEST(GeoTiffNotes, ReadFromTheFileTags) {
    auto dir = make_temp_folder("vuo-geotiff-notes-");
    std::string path = (dir / "n.tif").string();
    testing::FixtureSpec spec;
    spec.date_time = "2019:07:14 09:30:00";
    spec.gdal_metadata = "<GDALMetadata>" + notes_item("PROVIDER", "Acme") + "</GDALMetadata>";
    testing::write_geotiff(path, spec);
    auto pic = open_picture(path);
    ASSERT_TRUE(pic) << pic.error().message;
    EXPECT_EQ((*pic)->notes.acquired_at, "2019-07-14T09:30:00Z");
    EXPECT_EQ((*pic)->notes.provider, "Acme");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuo
