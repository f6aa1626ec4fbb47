// Pictures as inputs and outputs of raster jobs: what an id resolves to and the refusals, output names, the
// meta of written pictures, storing a written picture and registering it as a source.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/picture.h"
#include "tests/support/geotiff_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Checks how raster jobs turn an id into a readable GeoTIFF and how their results are stored and
// registered. The function here declares the "sources" resource unless the registry already has
// one, so that a kit engine can hold source documents. The tests build small pictures with the
// GeoTIFF fixture, upload them as "files" documents through PictureKit, and pass the resulting ids
// to the code under test. Refusals are compared by their exact message, so rewording an error in
// the geo module means changing the text here as well.
void picture_register_sources(Registry& reg) {
    if (reg.resource("sources")) return;
    add_resource(reg, resource_fields(new_resource("sources", "source", "Sources"),
                                      {text_field("name"), text_field("kind"), text_field("file"), text_field("format"),
                                       json_field("bbox"), text_field("status"), json_field("meta")}));
}

// Engine, admin context and scratch folder of one test. The constructor builds admin from kit, and
// members are initialised in the order they are declared, so kit must stay above admin. limit_mb
// becomes max_upload_mb: PictureKit k(1) refuses uploads above 1 MB.
struct PictureKit {
    TestKit kit;
    Context admin;
    std::filesystem::path dir = make_temp_folder("vuo-picture-");
    explicit PictureKit(std::uint64_t limit_mb = 64)
        : kit(start_test_kit(picture_register_sources, [limit_mb](Config& c) { c.max_upload_mb = limit_mb; })),
          admin(kit_admin_context(kit)) {}
    ~PictureKit() {
        // With an error_code, remove_all reports a file system failure through ec instead of
        // throwing, which inside a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string upload(const std::string& name, const std::string& bytes) {
        auto doc = store_file_bytes(admin, name, "", bytes, "upload");
        // ASSERT macros need a function that returns void, so this uses EXPECT: a failed upload is
        // recorded and the caller goes on with an empty id.
        EXPECT_TRUE(doc) << doc.error().message;
        return doc ? doc->id : "";
    }
    std::string upload_picture(const std::string& name, const FixtureSpec& spec) {
        // The fixture writer works on a path, so the picture goes to the scratch folder first and
        // its bytes then take the same upload way as other files.
        std::string path = (dir / name).string();
        write_geotiff(path, spec);
        return upload(name, read_file_bytes(path));
    }
    std::string source(const Json& body) {
        auto doc = create_doc(admin, "sources", body);
        EXPECT_TRUE(doc) << doc.error().message;
        return doc ? doc->id : "";
    }
    bool part_files() const {
        // If the tmp folder cannot be opened, the iterator made with ec equals the end iterator,
        // the loop does not run and the answer is false.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(kit.folder / "tmp", ec))
            if (e.path().extension() == ".part") return true;
        return false;
    }
};

TEST(PictureInputTest, ResolvesFilesAndRasterSourcesAndRefusesTheRest) {
    PictureKit k;
    std::string tif = k.upload_picture("scene.tif", FixtureSpec{});
    std::string asc = k.upload("dem.asc", "ncols 1\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n5\n");
    // The extension is in capitals and the content is CSV text, so this id passes a check by name,
    // whatever the case, and fails only when the content is read.
    std::string fake = k.upload("x.TIF", "a,b\n1,2\n");
    std::string roads = k.source({{"name", "Roads"}, {"kind", "vector"}});
    // Written by an older version without name or kind: the checks of today's kind would refuse it.
    std::string bare = k.source({{"name", "x"}});
    ASSERT_TRUE(db_run_statement(*k.kit.engine->db, "UPDATE docs SET data = json_remove(data, '$.name', '$.kind') WHERE id = ?",
                                 {bare}));
    // The same .asc file is used under two formats. This source is refused for its declared
    // format; on_grid below claims "geotiff" and is refused for the file itself.
    std::string grid = k.source({{"name", "G"}, {"kind", "raster"}, {"format", "grid"}, {"file", asc}});
    std::string empty = k.source({{"name", "E"}, {"kind", "raster"}, {"format", "geotiff"}});
    std::string good = k.source({{"name", "Scene"}, {"kind", "raster"}, {"format", "geotiff"}, {"file", tif}});
    std::string on_grid = k.source({{"name", "Odd"}, {"kind", "raster"}, {"format", "geotiff"}, {"file", asc}});

    // One row for each refusal. A blank id is invalid, but a real id with a space after it is
    // not_found: the id is looked up as given and not trimmed. The bare source shows the fallback
    // words "this source" and "a data source" for the missing name and kind.
    struct Case {
        const char* name;
        std::string id;
        ErrorKind kind;
        std::string message;
    } refusals[] = {
        {"blank", "   ", ErrorKind::invalid, "choose a picture: the id of a GeoTIFF file or of a raster source"},
        {"trailing space", tif + " ", ErrorKind::not_found, "no picture, file or raster source has this id"},
        {"vector source", roads, ErrorKind::invalid,
         "\"Roads\" is not a picture: it is a vector source. Choose a raster source or a .tif file."},
        {"bare source", bare, ErrorKind::invalid,
         "\"this source\" is not a picture: it is a data source. Choose a raster source or a .tif file."},
        {"grid source", grid, ErrorKind::invalid,
         "This raster source is a grid file, not a GeoTIFF picture. Pictures that models read must be GeoTIFF."},
        {"no file yet", empty, ErrorKind::invalid, "This raster source has no file yet."},
        {"grid file", asc, ErrorKind::invalid,
         "This file is not a GeoTIFF picture. Choose a .tif file or a raster source made from one."},
        {"source on a grid file", on_grid, ErrorKind::invalid,
         "This file is not a GeoTIFF picture. Choose a .tif file or a raster source made from one."},
        {"named like a tiff", fake, ErrorKind::invalid,
         "This file is named like a TIFF picture but is not one. Check it and upload it again."},
    };
    // ASSERT_FALSE has to come first: the next two lines read r.error(), which exists only when
    // the call was refused.
    for (const auto& c : refusals) {
        auto r = resolve_picture(k.admin, c.id);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }

    auto file = resolve_picture(k.admin, tif);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->file_id, tif);
    EXPECT_EQ(file->name, "scene.tif");
    EXPECT_FALSE(file->source_id);
    EXPECT_EQ(file->picture->levels[0].width, 64u);
    // Through a source, the name is the source's and source_id is set, while file_id still points
    // at the underlying file. The direct look-up above gives the file's own name and no source_id.
    auto src = resolve_picture(k.admin, good);
    ASSERT_TRUE(src) << src.error().message;
    EXPECT_EQ(src->file_id, tif);
    EXPECT_EQ(src->name, "Scene");
    EXPECT_EQ(src->source_id, good);

    // Without "sources:read" the sources refusal stands and the files are not tried.
    Context files_only = k.admin;
    files_only.actor.permissions = {"files:read"};
    files_only.actor.superadmin = false;
    auto refused = resolve_picture(files_only, tif);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
}

TEST(PictureInputTest, OutputNames) {
    // One extension at most is taken off, in any case and only at the end: "scene.tif.tif" becomes
    // "scene.tif" and "scene.tiff2" stays. A bare ".tif" leaves an empty string, which callers
    // have to expect.
    struct Strip {
        const char* in;
        const char* out;
    } strips[] = {{"Scene.TIFF", "Scene"}, {"Scene.Tif", "Scene"}, {"scene.tif.tif", "scene.tif"},
                  {"scene.tiff2", "scene.tiff2"}, {".tif", ""}, {"a", "a"}};
    for (const auto& s : strips) EXPECT_EQ(strip_tiff_extension(s.in), s.out) << s.in;

    // Both strings have 100 characters, but wide takes 200 bytes. Accepting both proves that the
    // limit counts characters and not bytes; 101 letters are refused.
    std::string hundred(100, 'a'), wide;
    for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // é, two bytes each
    // Slashes of both kinds become hyphens, and trimming also covers the em space (U+2003) in the
    // last row. An empty out can mark a refusal because a name without characters is itself
    // refused.
    struct Name {
        std::string in;
        std::string out;  // empty: refused
    } names[] = {{"  north/east  ", "north-east"}, {"a\\b", "a-b"}, {hundred, hundred}, {wide, wide},
                 {hundred + "a", ""}, {"   ", ""}, {"\xE2\x80\x83x\xE2\x80\x83", "x"}};
    for (const auto& n : names) {
        auto r = check_output_name(n.in);
        if (n.out.empty()) {
            ASSERT_FALSE(r) << n.in;
            EXPECT_EQ(r.error().message, "the output name must be 1 to 100 characters");
        } else {
            ASSERT_TRUE(r) << n.in;
            EXPECT_EQ(*r, n.out);
        }
    }
}

TEST(PictureInputTest, MetaOfWrittenPictures) {
    PictureKit k;
    FixtureSpec utm;
    utm.bands = 3;
    utm.photometric = 2;
    utm.geo_keys = geo_keys_projected(32733);
    // Ties pixel (0, 0) to easting 500000 and northing 8000000 in the projected system set above.
    utm.tiepoints = {0, 0, 0, 500000, 8000000, 0};
    std::string id = k.upload_picture("utm.tif", utm);
    auto p = resolve_picture(k.admin, id);
    ASSERT_TRUE(p) << p.error().message;
    // The input has three bands but the meta says one: size, place and coordinate system come from
    // the picture, while bands, data type and nodata describe the written result. JSON has no NaN,
    // so a NaN nodata becomes null.
    Json meta = picture_meta(*p->picture, "f32", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(meta["crs"], "EPSG:32733");
    EXPECT_EQ(meta["bands"], 1);
    EXPECT_TRUE(meta["nodata"].is_null());
    EXPECT_EQ(meta["width"], 64);
    EXPECT_EQ(meta["height"], 64);
    EXPECT_EQ(meta["data_type"], "f32");
    EXPECT_NEAR(meta["pixel_size_m"].get<double>(), 10, 0.5);
    const auto& b = p->picture->bounds;
    // The cell size is the width of the bounds divided by the 64 columns, in the units of the
    // bounds, unlike pixel_size_m, which is in metres.
    EXPECT_DOUBLE_EQ(meta["cell_size"].get<double>(), (b[2] - b[0]) / 64);
    EXPECT_EQ(picture_meta(*p->picture, "u8", -9999)["nodata"], -9999);
}

TEST(PictureInputTest, StoresWrittenPicturesWithinTheLimit) {
    // 3 << 20 is 3145728 bytes, which fits the default limit of 64 MB and exceeds the 1 MB limit
    // of the second block.
    std::string bytes(3 << 20, '\0');
    // Scrambled content makes the hash check meaningful: with all zeros, blocks written in the
    // wrong order would give the same sha256.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    // Each call makes a new temporary file, because it is moved into store_picture_file. The
    // rewind puts the position back to the first byte after the write.
    auto temp_with = [&]() {
        auto f = AnonymousFile::open();
        EXPECT_TRUE(f);
        EXPECT_TRUE(f->write(bytes.data(), bytes.size()));
        EXPECT_TRUE(f->rewind());
        return std::move(*f);
    };
    {
        PictureKit k;
        // "x.TIFF" is stored as "x.tif": the extension is replaced by the plain form and not added
        // a second time.
        auto id = store_picture_file(k.admin, "x.TIFF", "raster_index", temp_with(), {{"meta", {{"a", 1}}}});
        ASSERT_TRUE(id) << id.error().message;
        auto doc = get_doc(k.admin, "files", *id);
        EXPECT_EQ(doc->data["name"], "x.tif");
        EXPECT_EQ(doc->data["mime"], "image/tiff");
        EXPECT_EQ(doc->data["origin"], "raster_index");
        EXPECT_EQ(doc->data["sha256"], sha256_hex(bytes));
        EXPECT_EQ(doc->data["size"], bytes.size());
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma inside the braces.
        EXPECT_EQ(doc->data["meta"], (Json{{"a", 1}}));
    }
    {
        PictureKit k(1);
        // Counted before the refused store, so that the last check can show that no "files"
        // document was left behind, just as part_files shows that no partial file was.
        auto files = count_docs(*k.kit.engine, "files", std::nullopt);
        auto id = store_picture_file(k.admin, "x", "overview", temp_with(), Json::object());
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().message, "the file is larger than the limit of 1 MB");
        EXPECT_FALSE(k.part_files());
        EXPECT_EQ(*count_docs(*k.kit.engine, "files", std::nullopt), *files);
    }
}

TEST(PictureInputTest, RegistersSourcesOnlyForWriters) {
    PictureKit k;
    std::string tif = k.upload_picture("scene.tif", FixtureSpec{});
    Context viewer = kit_user_context(k.kit, {"viewer"});
    // The refusal must happen before anything is created, so the number of sources is taken before
    // and compared after.
    auto before = count_docs(*k.kit.engine, "sources", std::nullopt);
    auto refused = register_picture_source(viewer, "Scene", tif, {1, 2, 3, 4}, Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (sources:write)");
    EXPECT_EQ(*count_docs(*k.kit.engine, "sources", std::nullopt), *before);

    // The name is kept with its extension here, and bbox and meta are stored as passed. Kind,
    // format and status are filled in by the function.
    auto id = register_picture_source(k.admin, "Scene.tif", tif, {1, 2, 3, 4}, {{"width", 64}});
    ASSERT_TRUE(id) << id.error().message;
    auto doc = get_doc(k.admin, "sources", *id);
    EXPECT_EQ(doc->data["name"], "Scene.tif");
    EXPECT_EQ(doc->data["kind"], "raster");
    EXPECT_EQ(doc->data["format"], "geotiff");
    EXPECT_EQ(doc->data["file"], tif);
    EXPECT_EQ(doc->data["status"], "ready");
    EXPECT_EQ(doc->data["bbox"], Json::array({1, 2, 3, 4}));
    EXPECT_EQ(doc->data["meta"], (Json{{"width", 64}}));
    EXPECT_EQ(doc->org, k.kit.org);
    // The source resolves back to the picture.
    EXPECT_TRUE(resolve_picture(k.admin, *id));
}

}  // namespace
