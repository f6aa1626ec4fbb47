// Videos and their notes on a real store: the checks, the status, track import and clearing, note removal,
// the size limit on track files and the notes that follow their video's visibility.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"

namespace vuo {
namespace {

// Runs the rules for videos and their notes through the engine's own create, update, delete, list
// and action calls on a fresh test kit in each test. The helpers build on each other: video_file
// stores bytes and gives the file's id, make_video wraps such a file in a video, and csv_rows
// makes track files of a chosen length for the import action. Most steps act as an admin; the
// visibility test adds two viewers with different clearances. A helper that fails records the
// failure and returns an empty id or document, so the calling test runs on and may report further
// failures.
std::string video_file(const Context& ctx, const std::string& name, const std::string& mime, const std::string& bytes) {
    auto file = store_file_bytes(ctx, name, mime, bytes, "upload");
    EXPECT_TRUE(file) << file.error().message;
    return file ? file->id : std::string();
}

// Members of extra are laid over the defaults, so a test can add a duration or replace the title
// or file. The duration is left out by default, which matters for the status and for the limits on
// notes.
Document make_video(const Context& ctx, Json extra = Json::object()) {
    Json body = {{"title", "Flight"}, {"file", video_file(ctx, "clip.mp4", "video/mp4", "not really a video")}};
    for (auto& item : extra.items()) body[item.key()] = item.value();
    auto made = create_doc(ctx, "videos", std::move(body));
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : Document{};
}

// Times are the row numbers, so they keep increasing and no row is skipped. Latitudes repeat after
// 1000 rows but stay below 51: row 1007 reads "1007,50.7,10". The uneven header also passes the
// column matching through the import action.
std::string csv_rows(std::size_t n) {
    std::string out = "Time, LAT ,Lng\n";
    for (std::size_t i = 0; i < n; ++i) out += std::to_string(i) + ",50." + std::to_string(i % 1000) + ",10\n";
    return out;
}

TEST(MediaVideosTest, VideoChecksAndStatus) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const std::string text = video_file(admin, "notes.txt", "text/plain", "hello");
    auto refused = create_doc(admin, "videos", {{"title", "a"}, {"file", text}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this does not look like a video file");
    // The type says nothing about video here, so the file is accepted for its name, and the
    // capital letters of the extension must not matter.
    const std::string mov = video_file(admin, "CLIP.MOV", "application/octet-stream", "x");
    auto video = create_doc(admin, "videos", {{"title", "a"}, {"file", mov}});
    ASSERT_TRUE(video) << video.error().message;
    EXPECT_EQ(video->data["status"], "new");

    // The cases run against one video, and each must be refused whatever the others did. A missing
    // reference gives not_found, while a value that breaks a rule gives invalid.
    const struct {
        Json change;
        ErrorKind kind;
        const char* message;
    } refusals[] = {
        {{{"duration_secs", -1}}, ErrorKind::invalid, "the duration cannot be negative"},
        {{{"file", "nope"}}, ErrorKind::not_found, "there is no such file"},
        {{{"source", "nope"}}, ErrorKind::not_found, "there is no such source"},
        {{{"thumbnail", "nope"}}, ErrorKind::not_found, "there is no such file"},
        {{{"track", Json::object()}}, ErrorKind::invalid, "the track must be a list of points"},
    };
    for (const auto& r : refusals) {
        auto changed = update_doc(admin, "videos", video->id, r.change);
        ASSERT_FALSE(changed) << r.change.dump();
        EXPECT_EQ(changed.error().kind, r.kind);
        EXPECT_EQ(changed.error().message, r.message);
    }
    // A duration of 0 counts as known: the status depends on whether a duration is set, not on its
    // being above zero.
    auto zero = update_doc(admin, "videos", video->id, {{"duration_secs", 0}});
    ASSERT_TRUE(zero) << zero.error().message;
    EXPECT_EQ(zero->data["status"], "ready");
    // Null removes the duration and the status falls back, so it follows the current data and is
    // not a step taken once.
    auto cleared = update_doc(admin, "videos", video->id, {{"duration_secs", nullptr}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->data["status"], "new");
}

TEST(MediaVideosTest, NoteChecks) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const Document video = make_video(admin, {{"duration_secs", 60}});
    // This video has no duration, so its notes have no upper limit in time.
    const Document open = make_video(admin);
    // The end may equal the duration: 60 is allowed in a video of 60 seconds, while 61 is refused
    // below.
    auto note = create_doc(admin, "video_annotations", {{"video", video.id}, {"t_start", 59}, {"t_end", 60}, {"label", "a"}});
    ASSERT_TRUE(note) << note.error().message;
    // The author is filled in from the acting user, since the body does not give one.
    EXPECT_EQ(note->data["author"], *admin.actor.user_id);
    // Both 0 and 1 are allowed in a box, so this one covers the whole picture.
    EXPECT_TRUE(create_doc(admin, "video_annotations", {{"video", open.id}, {"t_start", 0}, {"label", "a"},
                                                        {"frame_box", {0, 0, 1, 1}}}));
    // One message serves a value out of range, a missing number and a number written as text. The
    // string must outlive the table below, which keeps just a pointer to its characters.
    const std::string box = "the box on the picture must be four numbers, each between 0 and 1: left, top, width and height";
    const struct {
        Json body;
        const char* message;
    } refusals[] = {
        {{{"t_start", 59}, {"t_end", 61}}, "the note must fall within the video's 60 seconds"},
        {{{"t_start", 61}}, "the note must fall within the video's 60 seconds"},
        {{{"t_start", -0.5}}, "the start time cannot be negative"},
        {{{"t_start", 5}, {"t_end", 4}}, "the end time cannot be before the start time"},
        {{{"t_start", 1}, {"frame_box", {0.1, 0.2, 0.3, 1.5}}}, box.c_str()},
        {{{"t_start", 1}, {"frame_box", {0.1, 0.2, 0.3}}}, box.c_str()},
        {{{"t_start", 1}, {"frame_box", {0.1, 0.2, 0.3, "0.4"}}}, box.c_str()},
    };
    for (const auto& r : refusals) {
        Json body = r.body;
        body["video"] = video.id;
        body["label"] = "x";
        auto made = create_doc(admin, "video_annotations", body);
        ASSERT_FALSE(made) << body.dump();
        EXPECT_EQ(made.error().message, r.message);
    }
    auto missing = create_doc(admin, "video_annotations", {{"video", "nope"}, {"t_start", 1}, {"label", "x"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing.error().message, "there is no such video");
    // A rename is checked against the stored times and the video's current length.
    ASSERT_TRUE(update_doc(admin, "videos", video.id, {{"duration_secs", 30}}));
    auto renamed = update_doc(admin, "video_annotations", note->id, {{"label", "b"}});
    // The change carries just a label, yet the stored times 59 to 60 are held against the new 30
    // seconds, so the note cannot be saved until they fit.
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message, "the note must fall within the video's 30 seconds");
}

TEST(MediaVideosTest, DeletingAVideoRemovesAllItsNotes) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const Document video = make_video(admin);
    const Document other = make_video(admin);
    // The large number would show a removal that stops after a first batch. The video has no
    // duration, so start times up to 1199 are accepted.
    for (int i = 0; i < 1200; ++i)
        ASSERT_TRUE(create_doc(admin, "video_annotations", {{"video", video.id}, {"t_start", i}, {"label", "n"}}));
    ASSERT_TRUE(create_doc(admin, "video_annotations", {{"video", other.id}, {"t_start", 1}, {"label", "kept"}}));
    ASSERT_TRUE(delete_doc(admin, "videos", video.id));
    // Asks the table directly, so notes that a listing might hide, because their video is gone,
    // would still be counted.
    auto left = db_query_rows(*kit.engine->db,
                           "SELECT COUNT(*) FROM docs WHERE kind = 'video_annotations' AND json_extract(data, '$.video') = ?",
                           {SqlValue(video.id)});
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(std::get<std::int64_t>((*left)[0][0]), 0);
    // The other video's note must survive, which shows that the removal picks notes by their
    // video.
    EXPECT_EQ(*count_docs(*kit.engine, "video_annotations", std::nullopt), 1);
}

// The steps share one video and build on each other: a thinned import leaves a count in meta, the
// next import has to remove it, and the user's own member "mine" must come through all of them.
TEST(MediaVideosTest, ImportAndClearTrack) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const Document video = make_video(admin, {{"meta", {{"mine", 1}}}});
    // The action's answer gives the points stored after thinning, 20000, and in thinned_from the
    // number read from the file, 30000.
    auto big = run_action(admin, "videos", video.id, "import_track",
                          {{"file", video_file(admin, "track.csv", "text/csv", csv_rows(30000))}});
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_EQ(big->dump(), R"({"points":20000,"skipped":0,"thinned_from":30000})");
    EXPECT_EQ(get_doc(admin, "videos", video.id)->data["meta"]["track_thinned_from"], 30000);
    // A track short enough to keep whole replaces the long one, so thinned_from is null and its
    // count leaves the video's meta.
    auto small = run_action(admin, "videos", video.id, "import_track",
                            {{"file", video_file(admin, "track.csv", "text/csv", csv_rows(1000))}});
    ASSERT_TRUE(small) << small.error().message;
    EXPECT_EQ(small->dump(), R"({"points":1000,"skipped":0,"thinned_from":null})");
    EXPECT_EQ(get_doc(admin, "videos", video.id)->data["meta"].dump(), R"({"mine":1})");
    // Rows with a repeated or earlier time are counted in the answer: of five rows, the second 1
    // and the 0.5 are dropped.
    auto skipping = run_action(admin, "videos", video.id, "import_track",
                               {{"file", video_file(admin, "t.csv", "text/csv", "t,lat,lon\n0,1,1\n1,1,1\n1,1,1\n0.5,1,1\n2,1,1\n")}});
    ASSERT_TRUE(skipping);
    EXPECT_EQ(skipping->dump(), R"({"points":3,"skipped":2,"thinned_from":null})");
    // The reader's own message reaches the caller unchanged.
    auto unreadable = run_action(admin, "videos", video.id, "import_track",
                                 {{"file", video_file(admin, "t.csv", "text/csv", "\xFF\xFE")}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "this file is not readable text");
    auto clear = run_action(admin, "videos", video.id, "clear_track", Json::object());
    ASSERT_TRUE(clear) << clear.error().message;
    EXPECT_EQ(clear->dump(), R"({"cleared":true})");
    const Document after = *get_doc(admin, "videos", video.id);
    // Going through value() lets the check accept both a stored null and a member that is not
    // there.
    EXPECT_TRUE(after.data.value("footprint", Json()).is_null());
    EXPECT_TRUE(after.data.value("bbox", Json()).is_null());
    EXPECT_EQ(after.data.value("meta", Json()).dump(), R"({"mine":1})");
    // A track does not make a video ready; this one still has no duration.
    EXPECT_EQ(after.data["status"], "new");
}

// The highest memory use of the process so far, in kilobytes on Linux. It does not fall when
// memory is freed, so a difference between two calls shows how far the peak has risen in between,
// even if the memory was given back.
long peak_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(MediaVideosTest, TooBigTrackFileIsRefusedBeforeReading) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    const Document video = make_video(admin);
    const std::string file = video_file(admin, "huge.csv", "text/csv", "t,lat,lon\n0,1,1\n1,1,1\n");
    // The limit is 100 * 1024 * 1024 = 104857600 bytes, and this is one byte more. The file grows
    // after it was stored, so the refusal has to come from its size at the time of the import.
    std::filesystem::resize_file(blob_path(kit.engine->config, file), 104857601);
    const long before = peak_kb();
    auto refused = run_action(admin, "videos", video.id, "import_track", {{"file", file}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message, "the track file is too big (max 100 MB)");
    // The allowance is 16 MB, far below the 100 MB that loading the whole file would take.
    EXPECT_LT(peak_kb() - before, 16 * 1024);
}

TEST(MediaVideosTest, NotesFollowTheirVideosVisibility) {
    TestKit kit = start_test_kit();
    const Context admin = kit_admin_context(kit);
    // The note itself is given no sensitivity; what hides it from a viewer is the level of its
    // video.
    const Document secret = make_video(admin, {{"sensitivity", 3}});
    const Document open = make_video(admin);
    auto hidden = create_doc(admin, "video_annotations", {{"video", secret.id}, {"t_start", 1}, {"label", "s"}});
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(create_doc(admin, "video_annotations", {{"video", open.id}, {"t_start", 1}, {"label", "o"}}));
    // Both viewers have the same role, so their clearance alone makes the difference. A clearance
    // equal to the sensitivity, 3 and 3, is enough.
    Context low = kit_user_context(kit, {"viewer"});
    low.actor.clearance = 0;
    Context high = kit_user_context(kit, {"viewer"});
    high.actor.clearance = 3;
    // Joins the labels in the order the listing gives them, so the text shows both which notes a
    // viewer gets and their order.
    auto labels = [](const Context& ctx) {
        std::string out;
        auto page = list_docs(ctx, "video_annotations", ListQuery{});
        EXPECT_TRUE(page) << page.error().message;
        if (page)
            for (const Document& d : page->items) out += d.data["label"].get<std::string>();
        return out;
    };
    EXPECT_EQ(labels(low), "o");
    EXPECT_EQ(labels(high), "so");
    auto read = get_doc(low, "video_annotations", hidden->id);
    ASSERT_FALSE(read);
    // A hidden note answers like one that does not exist, so a viewer cannot learn from the error
    // that it is there.
    EXPECT_EQ(read.error().kind, ErrorKind::not_found);
    EXPECT_TRUE(get_doc(high, "video_annotations", hidden->id));
}

}  // namespace
}  // namespace vuo
