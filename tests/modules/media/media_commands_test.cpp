// The media commands on a real store: the camera position at a moment, the track for drawing, the notes
// export, and the probe with the real ffprobe on clips made by ffmpeg and with small stand-in programs.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/media/commands.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::shell_quote;

// Checks the media commands against exact answers, on a store started inside the test or through
// the built program in its own folder. A video document needs a stored file, so the helpers upload
// bytes first, then create the video from the returned id, then run commands on it by name. The
// probe tests go further down: they call the path search and the probe directly, so that the
// program to run and its time limit can be chosen. Helpers report a failure and return an empty
// value, leaving the test to go on.
std::string command_file(const Context& ctx, const std::string& name, const std::string& mime, const std::string& bytes) {
    auto file = store_file_bytes(ctx, name, mime, bytes, "upload");
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot
    // be used in a function that returns a string.
    EXPECT_TRUE(file) << file.error().message;
    return file ? file->id : std::string();
}

// Fields in extra are copied last, so they add to the body or replace the default title and file.
// The default bytes "x" are no real clip, which is enough for tests that never probe; the probe
// test passes real bytes.
std::string command_video(const Context& ctx, Json extra = Json::object(), const std::string& bytes = "x") {
    Json body = {{"title", "Flight"}, {"file", command_file(ctx, "clip.mp4", "video/mp4", bytes)}};
    for (auto& item : extra.items()) body[item.key()] = item.value();
    auto made = create_doc(ctx, "videos", std::move(body));
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->id : std::string();
}

Json run_media(const Context& ctx, const std::string& name, const Json& args) {
    auto answer = execute_command(ctx, name, args);
    EXPECT_TRUE(answer) << name << " " << args.dump() << ": " << answer.error().message;
    return answer ? *answer : Json();
}

// Gives n points one second apart, with t equal to the index, so the t of a sampled point tells
// which track point was picked.
Json line_of(std::size_t n) {
    Json track = Json::array();
    for (std::size_t i = 0; i < n; ++i) track.push_back({{"t", i}, {"lon", 10.0}, {"lat", 50.0 + i * 1e-5}});
    return track;
}

// Pins the rules between, before and after the track points, then which notes count as near a
// moment, and last the refusal for a video without a track.
TEST(MediaCommandsTest, CameraAtTimeInterpolates) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const std::string video = command_video(
        admin, {{"track", {{{"t", 0}, {"lon", 10}, {"lat", 50}, {"heading", 350}, {"alt", 100}},
                           {{"t", 10}, {"lon", 11}, {"lat", 51}, {"heading", 10}},
                           {{"t", 20}, {"lon", 12}, {"lat", 52}, {"heading", -10}, {"speed", 4}}}}});
    const Json mid = run_media(admin, "media.at", {{"video", video}, {"t", 5}});
    // Headings blend along the shorter arc: from 350 to 10 is 20 degrees through north, so halfway
    // is 0, where a plain average would give 180.
    EXPECT_EQ(mid["heading"], 0.0);
    // Only the point at 0 has an altitude, and its value is kept as it is. Speed is given only at
    // 20, outside this pair of points, so it stays null.
    EXPECT_EQ(mid["alt"], 100.0);
    EXPECT_EQ(mid["lon"], 10.5);
    EXPECT_EQ(mid["t"], 5.0);
    EXPECT_TRUE(mid["speed"].is_null());
    // A time outside the track is clamped to the nearest end, and the answer carries the clamped
    // t: -3 becomes 0.
    const Json before = run_media(admin, "media.at", {{"video", video}, {"t", -3}});
    EXPECT_EQ(before["t"], 0.0);
    EXPECT_EQ(before["lon"], 10.0);
    // Past the end the last point answers. Its heading of -10 comes back as 350, so headings are
    // brought into the range from 0 up to 360.
    EXPECT_EQ(run_media(admin, "media.at", {{"video", video}, {"t", 99}})["heading"], 350.0);
    EXPECT_EQ(run_media(admin, "media.at", {{"video", video}, {"t", 10}})["lon"], 11.0);
    const std::string turn = command_video(
        admin, {{"track", {{{"t", 0}, {"lon", 0}, {"lat", 0}, {"heading", 0}}, {{"t", 2}, {"lon", 0}, {"lat", 0}, {"heading", 180}}}}});
    // A turn of exactly 180 degrees has no shorter side. The expected 270 fixes the choice: it
    // goes down from 0 through 270, not up through 90.
    EXPECT_EQ(run_media(admin, "media.at", {{"video", turn}, {"t", 1}})["heading"], 270.0);

    ASSERT_TRUE(create_doc(admin, "video_annotations", {{"video", video}, {"t_start", 10}, {"label", "near ten"}}));
    ASSERT_TRUE(create_doc(admin, "video_annotations", {{"video", video}, {"t_start", 0}, {"t_end", 1}, {"label", "start"}}));
    // A note matches from two seconds before its start to two seconds after its end, both limits
    // included; without an end, the start serves as the end. The note at 10 covers 8 to 12, and
    // the one from 0 to 1 covers -2 to 3. The match uses the time asked for, not the clamped one:
    // -2.1 finds nothing, though the position is clamped to 0, inside the second note.
    const struct {
        double t;
        const char* labels;
    } cases[] = {{7.9, ""}, {8, "near ten"}, {12, "near ten"}, {12.1, ""}, {-2, "start"}, {-2.1, ""}, {3, "start"}};
    for (const auto& c : cases) {
        std::string labels;
        const Json answer = run_media(admin, "media.at", {{"video", video}, {"t", c.t}});
        for (const Json& note : answer["annotations"])
            labels += (labels.empty() ? "" : ",") + note["label"].get<std::string>();
        EXPECT_EQ(labels, c.labels) << c.t;
    }

    const std::string bare = command_video(admin);
    for (const char* name : {"media.at", "media.track_geojson"}) {
        Json args = {{"video", bare}};
        // Only media.at is given a time; the track command runs with the video alone, so both
        // reach the same refusal.
        if (std::string(name) == "media.at") args["t"] = 1;
        auto refused = execute_command(admin, name, args);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
        EXPECT_EQ(refused.error().message, "this video has no track");
    }
}

// The expected counts fit a step of the track length divided by max_points, rounded up. For 1000
// points and 200 the step is 5, giving 0 to 995: the limit is already full, so point 999 is not
// added. For 1001 the step is 6, giving 167 points up to 996, and the last point, 1000, is added
// as number 168.
TEST(MediaCommandsTest, TrackForDrawingSamplesWithTheLastPoint) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const std::string thousand = command_video(admin, {{"track", line_of(1000)}});
    const std::string more = command_video(admin, {{"track", line_of(1001)}});
    const struct {
        std::string video;
        Json max_points;
        std::size_t points;
        double last_t;
    } cases[] = {{thousand, 200, 200, 995}, {more, 200, 168, 1000}, {thousand, 0, 1, 0}, {thousand, nullptr, 200, 995}};
    // A max_points of 0 acts as 1 and gives just the first point. A null here means the argument
    // is left out, which gives the same result as 200.
    for (const auto& c : cases) {
        Json args = {{"video", c.video}};
        if (!c.max_points.is_null()) args["max_points"] = c.max_points;
        const Json answer = run_media(admin, "media.track_geojson", args);
        ASSERT_EQ(answer["points"].size(), c.points) << args.dump();
        EXPECT_EQ(answer["points"].back()["properties"]["t"], c.last_t);
        EXPECT_EQ(answer["line"]["type"], "Feature");
        EXPECT_EQ(answer["line"]["geometry"]["type"], "LineString");
        // Sampling thins only the points; the line keeps the full track whatever the limit.
        EXPECT_EQ(answer["line"]["geometry"]["coordinates"].size(), c.video == more ? 1001u : 1000u);
    }
    const Json first = run_media(admin, "media.track_geojson", {{"video", thousand}, {"max_points", 1}})["points"][0];
    // The whole text is compared, so it also fixes that absent values appear as null instead of
    // being dropped, and that coordinates run longitude first, as GeoJSON requires.
    EXPECT_EQ(first.dump(),
              R"({"geometry":{"coordinates":[10.0,50.0],"type":"Point"},"properties":{"alt":null,"heading":null,"speed":null,"t":0.0},"type":"Feature"})");
}

TEST(MediaCommandsTest, ExportThroughTheCommand) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const std::string video = command_video(admin);
    // The later note is created first, so the expected output also proves that the command sorts
    // by start time and not by creation.
    ASSERT_TRUE(create_doc(admin, "video_annotations",
                           {{"video", video}, {"t_start", 3661.5}, {"label", "person"}, {"note", "walking"}}));
    ASSERT_TRUE(create_doc(admin, "video_annotations", {{"video", video}, {"t_start", 1.5}, {"t_end", 4}, {"label", "car"}}));
    EXPECT_EQ(run_media(admin, "media.export_annotations", {{"video", video}, {"format", "csv"}}).dump(),
              Json({{"content", "t_start,t_end,label,class,note\n1.5,4,car,,\n3661.5,,person,,walking\n"}, {"format", "csv"}})
                  .dump());
    // The second note has no end, so its cue lasts three seconds: 3661.5 is 01:01:01,500 and the
    // cue ends at 01:01:04,500.
    EXPECT_EQ(run_media(admin, "media.export_annotations", {{"video", video}, {"format", "srt"}})["content"],
              "1\n00:00:01,500 --> 00:00:04,000\ncar\n\n2\n01:01:01,500 --> 01:01:04,500\nperson: walking\n\n");
    EXPECT_EQ(run_media(admin, "media.export_annotations", {{"video", video}})["format"], "json");
    // Format names are case-sensitive. The wording differs from the exporter's own refusal, so the
    // command's argument check stops the value before the exporter sees it.
    auto refused = execute_command(admin, "media.export_annotations", {{"video", video}, {"format", "JSON"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_NE(refused.error().message.find("must be one of"), std::string::npos) << refused.error().message;
}

// The search path holds empty entries, a folder named ffprobe and a file with a longer name before
// the real match, and each must be passed over. The match is written without execute permission,
// so the search looks at name and file type, not at whether the file can run.
TEST(MediaCommandsTest, FfprobeIsFoundOnlyAsARegularFileNamedExactly) {
    const auto dir = make_temp_folder();
    std::filesystem::create_directories(dir / "a" / "ffprobe");  // a folder of that name does not count
    std::filesystem::create_directories(dir / "b");
    std::ofstream(dir / "b" / "ffprobe.sh") << "x";
    std::filesystem::create_directories(dir / "c");
    std::ofstream(dir / "c" / "ffprobe") << "x";
    const std::string path = ":" + (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string();
    EXPECT_EQ(search_ffprobe(path.c_str()), (dir / "c" / "ffprobe").string());
    EXPECT_EQ(search_ffprobe((":" + (dir / "a").string()).c_str()), std::nullopt);
    EXPECT_EQ(search_ffprobe(nullptr), std::nullopt);
    std::filesystem::remove_all(dir);
}

struct ProbeCase {
    const char* name;
    std::string script;  // the stand-in's shell text; empty: the real ffprobe
    std::string clip;    // the ffmpeg arguments that make the stored file
    ErrorKind kind;
    std::string answer;  // the answer, or the error message
};

// Runs the probe on a new video for each case, so that what a success writes and what a failure
// leaves alone can both be read from the document afterwards.
TEST(MediaCommandsTest, ProbeReadsClipsAndRefusesBadAnswers) {
    const auto real = search_ffprobe(std::getenv("PATH"));
    ASSERT_TRUE(real) << "ffprobe is needed (scripts/setup installs it)";
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const auto dir = make_temp_folder();
    // Makes a clip from one of ffmpeg's generated sources and returns its bytes, so no media files
    // have to be kept with the tests.
    auto clip = [&](const std::string& name, const std::string& args) {
        const std::string out = (dir / name).string();
        auto made = testing::run_shell("ffmpeg -v error -y -f lavfi -i " + args + " " + shell_quote(out));
        EXPECT_EQ(made.exit, 0) << made.err;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string clip25 = clip("a.mp4", "testsrc=duration=2:size=64x48:rate=25 -pix_fmt yuv420p");
    // At 30000/1001 frames a second, two seconds need 60 whole frames, which last 60 * 1001 /
    // 30000 = 2.002 seconds. The rate is answered with two decimals, 29.97.
    const std::string clip2997 = clip("b.mp4", "testsrc=duration=2:size=64x48:rate=30000/1001 -pix_fmt yuv420p");
    const std::string tone = clip("tone.m4a", "sine=duration=1");
    const std::string pid_file = (dir / "pid").string();
    // A null script means the real ffprobe. A null answer means that only a duration is expected,
    // its exact value not being fixed here. A frame rate of 0/0 leaves fps out of the answer
    // instead of failing the probe.
    const struct {
        const char* script;
        const std::string* bytes;
        bool ok;
        const char* answer;
    } cases[] = {
        {nullptr, &clip25, true, R"({"duration_secs":2.0,"fps":25.0,"height":48,"width":64})"},
        {nullptr, &clip2997, true, R"({"duration_secs":2.002,"fps":29.97,"height":48,"width":64})"},
        {nullptr, &tone, true, nullptr},
        {"exit 1", &clip25, false, "ffprobe could not read this file; check that it is a video"},
        {"echo not json", &clip25, false, "ffprobe gave an answer that could not be read"},
        {"echo '{}'", &clip25, false, "ffprobe found no video details in this file"},
        {"echo '{\"format\":{\"duration\":\"3.5\"},\"streams\":[{\"codec_type\":\"video\",\"width\":8,\"height\":6,"
         "\"r_frame_rate\":\"0/0\"}]}'",
         &clip25, true, R"({"duration_secs":3.5,"height":6,"width":8})"},
        {"echo $$ > PIDFILE; exec sleep 60", &clip25, false, "ffprobe took too long to answer; enter the duration by hand"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string program = *real;
        if (c.script) {
            program = (dir / ("ffprobe" + std::to_string(++n))).string();
            std::string text = c.script;
            // The 7 is the length of PIDFILE. The script writes its shell's process id and then
            // uses exec, which keeps that id, so the file names the sleeping process itself.
            if (auto at = text.find("PIDFILE"); at != std::string::npos) text.replace(at, 7, shell_quote(pid_file));
            // The stream is a temporary, closed at the end of the statement, so the script is
            // complete on disk before it is run.
            std::ofstream(program) << "#!/bin/sh\n" << text << "\n";
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        const std::string video = command_video(admin, Json::object(), *c.bytes);
        auto answer = probe_video_with(admin, {{"video", video}}, program, std::chrono::seconds(2));
        const Document after = *get_doc(admin, "videos", video);
        if (c.ok) {
            ASSERT_TRUE(answer) << answer.error().message;
            if (c.answer) EXPECT_EQ(answer->dump(), c.answer);
            else EXPECT_EQ(answer->dump(), R"({"duration_secs":)" + after.data["duration_secs"].dump() + "}");
            for (const auto& item : answer->items()) EXPECT_EQ(after.data[item.key()], item.value());
            EXPECT_EQ(after.data["status"], "ready");
        } else {
            // A failed probe must leave the video as created: no duration and the status still
            // new.
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().message, c.answer);
            EXPECT_FALSE(after.data.contains("duration_secs"));
            EXPECT_EQ(after.data["status"], "new");
        }
    }
    std::ifstream pid_in(pid_file);
    int pid = 0;
    // The id must have been read before kill is called, since kill with 0 addresses the caller's
    // own process group.
    ASSERT_TRUE(pid_in >> pid);
    // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
    // still count as existing, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);  // the sleeper was killed and reaped
    EXPECT_EQ(errno, ESRCH);
    std::filesystem::remove_all(dir);
}

// Goes through the command line, where PATH decides which ffprobe is used. The data folder is set
// up first, then the file is uploaded, and its id goes into the video that is probed.
TEST(MediaCommandsTest, ProbeThroughTheProgramFollowsPath) {
    testing::BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);
    std::ofstream(f.dir / "clip.mp4") << "not a video";
    auto uploaded = f.local("--json upload " + shell_quote((f.dir / "clip.mp4").string()));
    ASSERT_EQ(uploaded.exit, 0) << uploaded.err;
    const std::string file = Json::parse(uploaded.out)["id"];
    auto made = f.local("--json create videos --body-json " + shell_quote(Json{{"title", "a"}, {"file", file}}.dump()));
    ASSERT_EQ(made.exit, 0) << made.err;
    const std::string video = Json::parse(made.out)["id"];
    const std::filesystem::path stand_in = f.dir / "bin";
    std::filesystem::create_directories(stand_in);
    std::ofstream(stand_in / "ffprobe") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(stand_in / "ffprobe", std::filesystem::perms::owner_all);
    const std::string args = "run media.probe --set video=" + video;
    // The two failures have different exit codes: 1 when no ffprobe is found, 2 when one runs but
    // fails on the file.
    const struct {
        std::string path;
        int exit;
        const char* message;
    } cases[] = {
        {f.dir.string() + "/none", 1, "ffprobe is not installed here; enter the duration by hand"},
        {stand_in.string() + ":/usr/bin:/bin", 2, "ffprobe could not read this file; check that it is a video"},
    };
    for (const auto& c : cases) {
        auto r = f.local(args, "PATH=" + shell_quote(c.path));
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(r.err, std::string("Error: ") + c.message + "\n");
    }
}

}  // namespace
}  // namespace vuo
