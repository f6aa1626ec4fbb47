// The built-in rows and the source commands through the real `vuo` program on fresh data folders, and a guide
// link fetched from a real server.
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Runs the vuo program as separate processes, on a fresh folder for each test, and judges it by
// exit codes, output and the database. The first test compares a footprint of the seeded rows
// before and after further opens, to tell the opens that write from those that do not. The second
// hands ids from one command's JSON to the next: a source gets features that are read back by box,
// and a category gets an uploaded file whose guide link is fetched from a running server.
const char* const kSeedsBinaryNoPlaces = "VUO_NOMINATIM_URL=";

// Joins the number of history rows about the three seeded kinds with the newest change time among
// them. An equal result before and after an open stands for an open that left those rows alone.
std::string seeds_binary_footprint(const BinaryFolder& f) {
    return f.sql("select count(*) from docs where kind='history' and json_extract(data,'$.resource') in "
                 "('categories','countries','map_servers')") +
           f.sql("select max(updated_at) from docs where kind in ('categories','countries','map_servers')");
}

TEST(SeedsBinaryTest, FirstOpenSeedsAndLaterOpensLeaveTheRowsAlone) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init", kSeedsBinaryNoPlaces).exit, 0);
    // A built-in category belongs to no organisation, hence org is null. SQLite's json_extract
    // gives 1 for a JSON true.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='categories' and org is null and json_extract(data,'$.builtin')=1"),
              "13\n");
    EXPECT_EQ(f.sql("select count(*) from docs where kind='countries'"), "69\n");
    EXPECT_EQ(f.sql("select count(*) from docs where kind='map_servers' and json_extract(data,'$.builtin')=1"), "15\n");
    EXPECT_EQ(f.sql("select json_extract(data,'$.url') from docs where kind='map_servers' and "
                    "json_extract(data,'$.name')='OpenStreetMap'"),
              "https://tile.openstreetmap.org/{z}/{x}/{y}.png\n");
    EXPECT_EQ(f.sql("select json_extract(data,'$.name') from docs where kind='countries' and json_extract(data,'$.code')='AE'"),
              "United Arab Emirates\n");

    std::string footprint = seeds_binary_footprint(f);
    // The answer of whoami does not matter here; running it opens the folder again, which is when
    // seeding takes place.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(f.local("whoami", kSeedsBinaryNoPlaces).exit, 0);
    EXPECT_EQ(seeds_binary_footprint(f), footprint);

    // %7B and %7D are the escaped forms of { and }. The space at the end parts this assignment
    // from the one appended to it.
    const std::string escaped = "VUO_BASEMAP_URL='https://tiles.example.org/%7Bz%7D/{x}/{y}.png' ";
    ASSERT_EQ(f.local("whoami", escaped + kSeedsBinaryNoPlaces).exit, 0);
    EXPECT_EQ(f.sql("select json_extract(data,'$.url') from docs where kind='map_servers' and "
                    "json_extract(data,'$.name')='OpenStreetMap'"),
              "https://tiles.example.org/{z}/{x}/{y}.png\n");
    // The open above rewrote the address, so a new baseline is needed. If the escaped setting were
    // compared with the stored plain form as it stands, the two would differ each time and this
    // open would write again.
    footprint = seeds_binary_footprint(f);
    ASSERT_EQ(f.local("whoami", escaped + kSeedsBinaryNoPlaces).exit, 0);
    EXPECT_EQ(seeds_binary_footprint(f), footprint);

    // {y} is missing, so the setting is refused with a message on standard error, yet the command
    // still does its work and exits with 0.
    auto bad = f.local("whoami", "VUO_BASEMAP_URL='https://tiles.example.org/{z}/{x}.png' " + std::string(kSeedsBinaryNoPlaces));
    EXPECT_EQ(bad.exit, 0) << bad.err;
    EXPECT_NE(bad.err.find("could not use VUO_BASEMAP_URL: A tile server address must contain {z}, {x} and {y}, for "
                           "example "),
              std::string::npos)
        << bad.err;

    // A country whose code a person changed is still recognised by its name.
    f.sql("update docs set data=json_set(data,'$.code','XA') where kind='countries' and json_extract(data,'$.code')='AE'");
    // A lookup by code alone would not find AE, which is now XA, and would add the country a
    // second time, giving 70 rows instead of 69.
    auto edited = f.local("whoami", kSeedsBinaryNoPlaces);
    EXPECT_EQ(edited.exit, 0) << edited.err;
    EXPECT_EQ(f.sql("select count(*) from docs where kind='countries'"), "69\n");
}

TEST(SeedsBinaryTest, SourceCommandsAndAGuideLinkOnARealServer) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init", kSeedsBinaryNoPlaces).exit, 0);
    // The arguments are JSON inside one shell word, so shell_quote has to keep their double quotes
    // from the shell.
    auto at = f.local("--json run sources.country_at --json-args " + shell_quote(R"({"lon":55.3,"lat":25.2})"),
                      kSeedsBinaryNoPlaces);
    ASSERT_EQ(at.exit, 0) << at.err;
    EXPECT_EQ(Json::parse(at.out),
              (Json{{"code", "AE"}, {"code3", "ARE"}, {"name", "United Arab Emirates"}, {"region", "Middle East"}}));

    auto source = f.local("--json create sources --json " + shell_quote(R"({"name":"Roads"})"), kSeedsBinaryNoPlaces);
    ASSERT_EQ(source.exit, 0) << source.err;
    const std::string sid = Json::parse(source.out)["id"];
    // The points lie at (1,1), (2,2) and (3,3), so a box can be drawn that holds some of them and
    // not the others.
    const std::string three = R"({"type":"FeatureCollection","features":[)"
                              R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,1]},"properties":{}},)"
                              R"({"type":"Feature","geometry":{"type":"Point","coordinates":[2,2]},"properties":{}},)"
                              R"({"type":"Feature","geometry":{"type":"Point","coordinates":[3,3]},"properties":{}}]})";
    auto added = f.local("--json run sources.add_features --json-args " +
                             shell_quote(R"({"source":")" + sid + R"(","features":)" + three + "}"),
                         kSeedsBinaryNoPlaces);
    ASSERT_EQ(added.exit, 0) << added.err;
    EXPECT_EQ(Json::parse(added.out), (Json{{"added", 3}, {"feature_count", 3}}));
    EXPECT_EQ(f.sql("select json_extract(data,'$.status') from docs where id='" + sid + "'"), "ready\n");
    // The box runs from west 0, south 0 to east 5, north 1. The point (1,1) lies on its northern
    // edge and counts as inside, while the points at latitude 2 and 3 fall outside, which leaves a
    // total of 1.
    auto box = f.local("--json run sources.features --json-args " + shell_quote(R"({"source":")" + sid + R"(","bbox":"0,0,5,1"})"),
                       kSeedsBinaryNoPlaces);
    ASSERT_EQ(box.exit, 0) << box.err;
    EXPECT_EQ(Json::parse(box.out)["total"], 1);
    // This box has south 5 above north 1, and it comes as an array instead of a text. The refusal
    // is plain text on standard error even though --json was given.
    auto refused = f.local("--json run sources.features --json-args " + shell_quote(R"({"source":")" + sid + R"(","bbox":[0,5,1,1]})"),
                           kSeedsBinaryNoPlaces);
    EXPECT_EQ(refused.exit, 2);
    EXPECT_EQ(refused.err, "Error: The box must be four numbers: west, south, east, north (west smaller than east, south "
                           "smaller than north).\n");

    {
        // The stream is a temporary, so the file is flushed and closed when the statement ends,
        // before the upload reads it.
        std::ofstream(f.dir / "ship.png", std::ios::binary) << "not really a picture";
    }
    auto upload = f.local("--json upload " + shell_quote((f.dir / "ship.png").string()), kSeedsBinaryNoPlaces);
    ASSERT_EQ(upload.exit, 0) << upload.err;
    const std::string file = Json::parse(upload.out)["id"];
    auto cat = f.local("--json create categories --json " + shell_quote(R"({"name":"Ships","guide":"Grey."})"),
                       kSeedsBinaryNoPlaces);
    ASSERT_EQ(cat.exit, 0) << cat.err;
    const std::string cid = Json::parse(cat.out)["id"];
    // This row ties the uploaded file to the category; the guide's single attachment, with its
    // caption, comes from it.
    ASSERT_EQ(f.local("--json create category_attachments --json " +
                          shell_quote(R"({"category":")" + cid + R"(","file":")" + file + R"(","caption":"A ship"})"),
                      kSeedsBinaryNoPlaces)
                  .exit,
              0);

    testing::ServedFolder served(f, kSeedsBinaryNoPlaces);
    ASSERT_TRUE(served.up()) << served.log();
    auto guide = f.local("--json run categories.guide --json-args " + shell_quote(R"({"category":")" + cid + R"("})"),
                         kSeedsBinaryNoPlaces);
    ASSERT_EQ(guide.exit, 0) << guide.err;
    Json answer = Json::parse(guide.out);
    ASSERT_EQ(answer["attachments"].size(), 1u) << guide.out;
    EXPECT_EQ(answer["attachments"][0]["caption"], "A ship");
    const std::string link = answer["attachments"][0]["link"];
    // The ticket is what follows the first four characters of the link.
    const std::string ticket = link.substr(4);
    // No stored key that starts with dl: may contain the ticket in readable form.
    EXPECT_EQ(f.sql("select count(*) from kv where key like 'dl:%' and key like '%' || '" + ticket + "' || '%'"), "0\n");
    // curl sends no token, so the link has to be enough by itself. The link is relative and needs
    // the server's address in front.
    auto fetched = testing::run_shell("curl -s " + served.url() + link);
    EXPECT_EQ(fetched.out, "not really a picture");
}

}  // namespace
}  // namespace vuo
