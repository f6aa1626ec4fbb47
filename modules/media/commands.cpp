/*
 * Answers questions about a stored video: where the camera was at a given second, its track as
 * GeoJSON, its notes as an export, and its length, size and frame rate as read by ffprobe. Each
 * command loads the video under the caller's context and returns the first error it meets. Probing
 * is the one command that writes. It runs ffprobe as a child process, drains its output on a
 * second thread while polling for the exit, and stores the parsed values in the video document.
 */
#include "modules/media/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/numbers.h"
#include "kernel/process/child_process.h"
#include "kernel/validate/json_depth.h"
#include "modules/media/export.h"

namespace vuo {

namespace {

// Also gives nullptr when the value is not an object, so lookups can be chained over JSON of any
// shape. The pointer points into the object and lasts only as long as that does.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_arg(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

Json optional_json(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// fmod keeps the sign of its first argument, so a negative remainder is moved up by one period:
// -10 by 360 gives -10, then 350.
double positive_mod(double value, double by) {
    double r = std::fmod(value, by);
    if (r < 0) r += by;
    return r;
}

// With both values it interpolates: 100 and 200 at 0.25 give 125. With one missing, the other is
// used unchanged, and with neither the result is empty.
std::optional<double> blend(const std::optional<double>& a, const std::optional<double>& b, double f) {
    if (a && b) return *a + f * (*b - *a);
    return a ? a : b;
}

// Wraps the heading into one turn: 370 becomes 10 and -20 becomes 340.
Json heading_json(const std::optional<double>& heading) {
    return heading ? Json(positive_mod(*heading, 360)) : Json(nullptr);
}

Result<Document> load_video(const Context& ctx, const Json& args) {
    return get_doc(ctx, "videos", text_arg(args, "video"));
}

// Interpolates between the two track points around t. The track must have at least one point and
// be sorted by time, since the ends are read directly and the search is binary. A missing t counts
// as 0.
Result<Json> camera_at_time(const Context& ctx, const Json& args) {
    auto video = load_video(ctx, args);
    if (!video) return video.error();
    const Json* t_value = member(args, "t");
    const double t = t_value && t_value->is_number() ? t_value->get<double>() : 0;
    auto track = video_track(*video);
    if (!track) return track.error();
    const auto& points = *track;
    Json out;
    auto write_point = [&](const TrackPoint& p) {
        out = Json{{"t", p.t}, {"lon", p.lon}, {"lat", p.lat}, {"alt", optional_json(p.alt)},
                   {"heading", heading_json(p.heading)}, {"speed", optional_json(p.speed)}};
    };
    // Times outside the track snap to the nearest end, and the answer then carries that point's
    // own t. This also guarantees the branch below a point on each side.
    if (t <= points.front().t) write_point(points.front());
    else if (t >= points.back().t) write_point(points.back());
    else {
        // Finds the first point strictly later than t, so prev.t <= t < next.t and the division
        // below never meets a zero gap, even with repeated times. For times 0, 10, 10, 20 and t =
        // 10, k is 3 and f is 0.
        const auto k = static_cast<std::size_t>(
            std::upper_bound(points.begin(), points.end(), t, [](double v, const TrackPoint& p) { return v < p.t; }) -
            points.begin());
        const TrackPoint& prev = points[k - 1];
        const TrackPoint& next = points[k];
        const double f = (t - prev.t) / (next.t - prev.t);
        std::optional<double> heading;
        if (prev.heading && next.heading) {
            // Takes the shorter way round the circle. From 350 to 10: 10 - 350 + 540 = 200, minus
            // 180 gives a turn of +20, so halfway is 360, which heading_json writes as 0. Plain
            // interpolation would give 180, the opposite direction.
            const double d = positive_mod(*next.heading - *prev.heading + 540, 360) - 180;
            heading = *prev.heading + f * d;
        } else {
            heading = prev.heading ? prev.heading : next.heading;
        }
        out = Json{{"t", t},
                   {"lon", prev.lon + f * (next.lon - prev.lon)},
                   {"lat", prev.lat + f * (next.lat - prev.lat)},
                   {"alt", optional_json(blend(prev.alt, next.alt, f))},
                   {"heading", heading_json(heading)},
                   {"speed", optional_json(blend(prev.speed, next.speed, f))}};
    }
    auto notes = video_notes(ctx, video->id);
    if (!notes) return notes.error();
    Json near = Json::array();
    // Matched against the time asked for, not the snapped one, so a note after the end of the
    // track can still appear.
    for (const Document& note : *notes)
        if (note_near(note.data, t)) near.push_back(doc_json(ctx, "video_annotations", note));
    out["annotations"] = std::move(near);
    return out;
}

// The line is built from the whole track; max_points thins only the separate point features.
Result<Json> track_geojson(const Context& ctx, const Json& args) {
    auto video = load_video(ctx, args);
    if (!video) return video.error();
    // Whole floats such as 50.0 are accepted too. Negative or fractional values leave the default
    // of 200, and 0 becomes 1. The upper bound on floats keeps the conversion to an integer within
    // range.
    std::size_t max_points = 200;
    if (const Json* m = member(args, "max_points"); m && m->is_number_integer()) {
        if (m->is_number_unsigned()) max_points = static_cast<std::size_t>(m->get<std::uint64_t>());
        else if (m->get<std::int64_t>() >= 0) max_points = static_cast<std::size_t>(m->get<std::int64_t>());
    } else if (m && m->is_number_float()) {
        const double v = m->get<double>();
        if (v >= 0 && std::floor(v) == v && v < 1e18) max_points = static_cast<std::size_t>(v);
    }
    if (max_points == 0) max_points = 1;
    auto track = video_track(*video);
    if (!track) return track.error();
    Json points = Json::array();
    for (const TrackPoint& p : track_for_drawing(*track, max_points)) points.push_back(point_feature(p));
    return Json{{"line", {{"type", "Feature"}, {"geometry", track_line(*track)}, {"properties", Json::object()}}},
                {"points", std::move(points)}};
}

Result<Json> export_notes_command(const Context& ctx, const Json& args) {
    auto video = load_video(ctx, args);
    if (!video) return video.error();
    const Json* f = member(args, "format");
    const std::string format = f && f->is_string() ? f->get<std::string>() : "json";
    auto notes = video_notes(ctx, video->id);
    if (!notes) return notes.error();
    std::vector<Json> data;
    data.reserve(notes->size());
    // The notes are a local result that is not used again, so their data is moved out instead of
    // copied. They keep the order of video_notes, by start time.
    for (Document& note : *notes) data.push_back(std::move(note.data));
    auto content = export_video_notes(format, data);
    if (!content) return content.error();
    return Json{{"format", format}, {"content", std::move(*content)}};
}

// Filled by the reader thread and read by probe_video_with only after the join, so it needs no
// lock. After a timeout it belongs to the detached thread alone.
struct ReaderState {
    std::string output;
    bool failed = false;
};

// Reads a child's standard output to its end; a read error ends the reading with what was read.
void read_child_output(int fd, ReaderState* state) {
    try {
        char buffer[65536];
        for (;;) {
            // A read interrupted by a signal is tried again; 0 means the child's end of the pipe
            // has closed.
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) state->output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0) break;
            else if (errno != EINTR) break;
        }
    } catch (...) {
        // An exception that left the thread function would end the whole process, so a failure
        // such as running out of memory in append becomes a flag that is checked after the join.
        state->failed = true;
    }
    ::close(fd);
}

// Accepts integers only, so 1920 passes and 1920.0 does not. An unsigned value above the int64
// maximum gives nothing, because converting it would turn it negative.
std::optional<std::int64_t> whole_number(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value->get<std::int64_t>();
    }
    return std::nullopt;
}

// Reads a fraction in text form and rounds to three decimals: "30000/1001" is 29.97003 and becomes
// 29.97. Both parts must be above 0, so "0/0" gives nothing instead of a division by zero.
std::optional<double> frame_rate(const Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    auto num = parse_number_text(std::string_view(text).substr(0, slash), false);
    auto den = parse_number_text(std::string_view(text).substr(slash + 1), false);
    if (!num || !den || !(*num > 0) || !(*den > 0)) return std::nullopt;
    const double fps = std::round(*num / *den * 1000.0) / 1000.0;
    if (!std::isfinite(fps)) return std::nullopt;
    return fps;
}

// Adds a key only for a value that could be read, so the later update leaves the video's other
// fields alone. The duration is expected as text, which is how ffprobe prints it in JSON.
Json probe_values(const Json& answer) {
    Json found = Json::object();
    if (const Json* format = member(answer, "format"))
        if (const Json* d = member(*format, "duration"); d && d->is_string())
            if (auto v = parse_number_text(d->get_ref<const std::string&>(), false); v && std::isfinite(*v) && *v >= 0)
                found["duration_secs"] = *v;
    if (const Json* streams = member(answer, "streams"); streams && streams->is_array())
        for (const Json& stream : *streams) {
            const Json* type = member(stream, "codec_type");
            if (!type || !type->is_string() || type->get_ref<const std::string&>() != "video") continue;
            if (auto w = whole_number(member(stream, "width"))) found["width"] = *w;
            if (auto h = whole_number(member(stream, "height"))) found["height"] = *h;
            if (auto fps = frame_rate(member(stream, "r_frame_rate"))) found["fps"] = *fps;
            // Only the first video stream counts; a later one, such as an embedded cover picture,
            // would otherwise overwrite its size.
            break;
        }
    return found;
}

Result<Json> probe_video(const Context& ctx, const Json& args) {
    return probe_video_with(ctx, args, find_ffprobe(), std::chrono::seconds(20));
}

}  // namespace

// A missing track and a null one give the same error, so callers go on only with what read_track
// accepted.
Result<std::vector<TrackPoint>> video_track(const Document& video) {
    const Json* track = member(video.data, "track");
    if (!track || track->is_null()) return invalid("this video has no track");
    return read_track(*track);
}

// Returns at most 500 notes, earliest start first; the commands that use it see no notes beyond
// that.
Result<std::vector<Document>> video_notes(const Context& ctx, const std::string& video_id) {
    auto page = list_docs(ctx, "video_annotations",
                          set_limit(set_sort(add_eq_filter(ListQuery{}, "video", video_id), "t_start", false), 500));
    if (!page) return page.error();
    return std::move(page->items);
}

// Widens the note by 2 seconds on each side, bounds included: a note from 10 to 15 matches from 8
// to 17. Without an end it counts as a single moment, and without a start it begins at 0.
bool note_near(const Json& note, double t) {
    const Json* s = member(note, "t_start");
    const double start = s && s->is_number() ? s->get<double>() : 0;
    const Json* e = member(note, "t_end");
    const double end = e && e->is_number() ? e->get<double>() : start;
    return start - 2 <= t && t <= end + 2;
}

// GeoJSON puts longitude before latitude. The heading is passed on as stored, not wrapped as in
// camera_at_time.
Json point_feature(const TrackPoint& p) {
    return Json{{"type", "Feature"},
                {"geometry", {{"type", "Point"}, {"coordinates", Json::array({p.lon, p.lat})}}},
                {"properties",
                 {{"t", p.t}, {"alt", optional_json(p.alt)}, {"heading", optional_json(p.heading)},
                  {"speed", optional_json(p.speed)}}}};
}

// Takes every step-th point, with the step rounded up so the sample never exceeds max_points. For
// 1000 points and a limit of 300 the step is 4: 250 points, plus the last one because there is
// room. For 10 points and a limit of 5 the sample is already full, so the last point is left out.
std::vector<TrackPoint> track_for_drawing(const std::vector<TrackPoint>& points, std::size_t max_points) {
    std::vector<TrackPoint> sample;
    if (points.empty()) return sample;
    if (max_points == 0) max_points = 1;
    const std::size_t n = points.size();
    const std::size_t step = std::max<std::size_t>(1, (n + max_points - 1) / max_points);
    for (std::size_t i = 0; i < n; i += step) sample.push_back(points[i]);
    const TrackPoint& last = points.back();
    const TrackPoint& got = sample.back();
    // Compares values, so a final point equal to the last sampled one is not added twice. got
    // refers into sample, so this must be worked out before push_back, which may move the
    // elements.
    const bool same = got.t == last.t && got.lon == last.lon && got.lat == last.lat && got.alt == last.alt &&
                      got.heading == last.heading && got.speed == last.speed;
    if (!same && sample.size() < max_points) sample.push_back(last);
    return sample;
}

// Returns the first regular file named ffprobe in the order of the PATH entries.
std::optional<std::string> search_ffprobe(const char* path_variable) {
    if (!path_variable) return std::nullopt;
    const std::string path = path_variable;
    std::size_t start = 0;
    // Uses <= so that the text after the last colon is handled too; start then passes the end of
    // the string and the loop stops.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;  // an empty entry does not stand for the working folder here
        const std::string candidate = folder + (folder.back() == '/' ? "" : "/") + "ffprobe";
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return std::nullopt;
}

// Searches once per process and keeps the answer, even when nothing was found. An ffprobe
// installed later is noticed only after a restart. call_once makes concurrent first callers wait
// for the same search.
std::optional<std::string> find_ffprobe() {
    static std::once_flag once;
    static std::optional<std::string> found;
    std::call_once(once, [] { found = search_ffprobe(std::getenv("PATH")); });
    return found;
}

// Takes the program and the time limit as arguments, while probe_video supplies the installed
// ffprobe and 20 seconds. The document is written only after a clean exit and a readable answer
// with at least one value.
Result<Json> probe_video_with(const Context& ctx, const Json& args, const std::optional<std::string>& ffprobe,
                              std::chrono::milliseconds limit) {
    auto video = load_video(ctx, args);
    if (!video) return video.error();
    if (!ffprobe) return unavailable("ffprobe is not installed here; enter the duration by hand");
    auto path = stored_file_path(ctx, text_arg(video->data, "file"));
    if (!path) return path.error();
    ChildSpec spec;
    spec.argv = {*ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path->string()};
    spec.environment = child_environment("VUO_", {});
    const auto started = std::chrono::steady_clock::now();
    auto child = start_child(spec);
    if (!child) return unavailable("ffprobe could not be started; enter the duration by hand");
    // From here this function must see that the descriptor is closed: the reader does so when it
    // finishes, and the catch below does so if the thread never started.
    const int fd = child->take_output();
    if (fd < 0) return invalid("ffprobe could not read this file; check that it is a video");
    // Shared, because the reader may be detached and outlive this call; the copy in the lambda
    // keeps the state alive until the thread ends.
    auto state = std::make_shared<ReaderState>();
    std::thread reader;
    try {
        // The output has to be drained while the child runs. A pipe holds a limited amount, so a
        // child with a long answer would block on writing and never exit.
        reader = std::thread([fd, state] { read_child_output(fd, state.get()); });
    } catch (...) {
        ::close(fd);
        return internal_error("could not start the reader of ffprobe's answer");
    }
    std::optional<int> code;
    for (;;) {
        // Three outcomes: an error, no value while the child still runs, or the exit code. Every
        // way out of this loop joins or detaches the reader, because destroying a joinable
        // std::thread ends the process.
        auto exited = child->poll_exit();
        if (!exited) {
            child->kill_and_wait();
            reader.detach();
            return unavailable("ffprobe took too long to answer; enter the duration by hand");
        }
        if (*exited) {
            code = **exited;
            break;
        }
        // Checked after the exit poll, so a child that has just finished is accepted even when the
        // limit has passed.
        if (std::chrono::steady_clock::now() - started >= limit) {
            child->kill_and_wait();
            reader.detach();  // ends by itself once the output closes
            return unavailable("ffprobe took too long to answer; enter the duration by hand");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Waits for the end of the output, since the child can exit before its last bytes are read.
    // Only after this may state be used here.
    reader.join();
    if (state->failed || *code != 0) return invalid("ffprobe could not read this file; check that it is a video");
    bool too_deep = false;
    auto answer = parse_json_limited(state->output, kMaxJsonDepth, too_deep);
    if (!answer || too_deep) return invalid("ffprobe gave an answer that could not be read");
    Json found = probe_values(*answer);
    if (found.empty()) return invalid("ffprobe found no video details in this file");
    // Passes only the values that were found, and the command returns those same values, not the
    // whole video document.
    auto updated = update_doc(ctx, "videos", video->id, found);
    if (!updated) return updated.error();
    return found;
}

// The three reading commands ask for media:read, while media.probe asks for media:write because it
// updates the video. All four share the same required video field.
void register_media_commands(Registry& reg) {
    const Field video = required(ref_field("video", "videos"));
    add_command(reg, command_permission(
                         command_args(command_help(new_command("media.at", "Camera position at a time", camera_at_time),
                                                   "Where the camera was at a second of the video, with the notes "
                                                   "close to that moment."),
                                      {video, field_help(required(float_field("t")),
                                                         "Seconds from the start of the video")}),
                         "media:read"));
    add_command(reg, command_permission(
                         command_args(command_help(new_command("media.track_geojson", "Track for drawing", track_geojson),
                                                   "The track as a line and a sample of points, ready to draw on a "
                                                   "map."),
                                      {video, field_help(int_field("max_points"), "Most points to return (default 200)")}),
                         "media:read"));
    add_command(reg, command_permission(
                         command_args(command_help(new_command("media.export_annotations", "Export video notes",
                                                               export_notes_command),
                                                   "The notes of a video as JSON, CSV or an SRT subtitle file."),
                                      {video, with_default(enum_field("format", {"json", "csv", "srt"}), "json")}),
                         "media:read"));
    add_command(reg, command_permission(
                         command_args(command_help(new_command("media.probe", "Read the video's length and size",
                                                               probe_video),
                                                   "Fills in the length, size and frame rate with ffprobe, when it is "
                                                   "installed on this machine."),
                                      {video}),
                         "media:write"));
}

}  // namespace vuo
