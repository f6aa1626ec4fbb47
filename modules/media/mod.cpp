/*
 * Declares videos and their timeline notes as engine resources and supplies the checks and actions
 * behind them. A created or updated video goes through check_video, which looks up the records it
 * points to, has apply_track derive the outline and box from a new track, and then works out the
 * status. The import action reads a stored file, thins the points and saves them with update_doc,
 * so an imported track meets the same check as one sent directly. Notes are checked against the
 * length of their video and deleted ahead of it. Nothing is remembered here between calls; the
 * documents hold all the state.
 */
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/numbers.h"
#include "modules/media/commands.h"
#include "modules/media/import.h"
#include "modules/media/track.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Larger track files are refused before a byte is read: 100 MB already holds millions of rows.
constexpr std::uint64_t kMaxTrackFileBytes = 100ull * 1024 * 1024;

// The pointer leads into `object` itself, so it is good only while that value lives unchanged. A
// key holding a JSON null gives a non-null pointer, which is why callers test is_null separately.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string lower(std::string text) {
    // Only ASCII letters change; the bytes of other characters in a UTF-8 name stay as they are.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

Result<Document> load_referenced(const Context& ctx, const std::string& resource, const std::string& id) {
    auto doc = get_doc(ctx, resource, id);
    // A found record and any failure other than not_found go back as they are, so other errors
    // keep their own message.
    if (doc || doc.error().kind != ErrorKind::not_found) return doc;
    // The noun comes from the resource name without its trailing s: "sources" gives "there is no
    // such source".
    std::string name = resource;
    while (!name.empty() && name.back() == 's') name.pop_back();
    return not_found("there is no such " + name);
}

// Either sign is enough, the mime type or the extension; the content is not read. Another mime
// type is not a refusal: "application/octet-stream" with the name "Clip.MP4" still passes through
// "mp4".
bool looks_like_video(const Document& file) {
    const Json* mime = member(file.data, "mime");
    if (mime && mime->is_string() && mime->get_ref<const std::string&>().rfind("video/", 0) == 0) return true;
    const std::string name = lower(text_of(file.data, "name"));
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    // Takes what follows the last dot: "flight.old.mov" gives "mov", and a name ending in a dot
    // gives an empty text that matches nothing.
    const std::string ext = name.substr(dot + 1);
    for (const char* known : {"mp4", "m4v", "mov", "mkv", "avi", "mpg", "ts", "webm", "mpeg"})
        if (ext == known) return true;
    return false;
}

Json object_or_empty(const Json* value) { return value && value->is_object() ? *value : Json::object(); }

// Checks `input` and completes it in place; `stored` is null on create. References are looked up
// only when they are texts, so a null one passes without a lookup. An error returns before the
// status is written.
Result<void> check_video(const Context& ctx, Json& input, const Document* stored) {
    if (const Json* file = member(input, "file"); file && file->is_string()) {
        auto doc = load_referenced(ctx, "files", file->get<std::string>());
        if (!doc) return doc.error();
        if (!looks_like_video(*doc)) return invalid("this does not look like a video file");
    }
    if (const Json* thumbnail = member(input, "thumbnail"); thumbnail && thumbnail->is_string())
        if (auto doc = load_referenced(ctx, "files", thumbnail->get<std::string>()); !doc) return doc.error();
    if (const Json* source = member(input, "source"); source && source->is_string())
        if (auto doc = load_referenced(ctx, "sources", source->get<std::string>()); !doc) return doc.error();
    if (const Json* duration = member(input, "duration_secs"); duration && duration->is_number() &&
                                                              duration->get<double>() < 0)
        return invalid("the duration cannot be negative");
    // Asks for the key, not for a value: an explicit null must reach apply_track to clear the
    // outline and box, while a change without the key leaves the stored track alone.
    if (input.contains("track")) {
        // apply_track may write the whole meta back, so it must start from the one that will hold
        // after this change: the caller's if sent, otherwise the stored one. Starting from an
        // empty object would drop the unrelated entries.
        Json meta = input.contains("meta") ? object_or_empty(member(input, "meta"))
                    : stored                ? object_or_empty(member(stored->data, "meta"))
                                            : Json::object();
        // A copy, because apply_track replaces input["track"] while it holds this argument by
        // reference.
        const Json track = input["track"];
        if (auto applied = apply_track(track, std::move(meta), input); !applied) return applied;
    }
    // Gives the value as it will be after the change. A key sent as null hides the stored value:
    // with a stored length of 60 and no track, sending duration_secs as null turns the status back
    // to "new".
    auto effective = [&](const char* key) -> const Json* {
        if (input.contains(key)) return member(input, key);
        return stored ? member(stored->data, key) : nullptr;
    };
    const Json* track = effective("track");
    const Json* length = effective("duration_secs");
    const bool ready = (track && !track->is_null()) || (length && !length->is_null());
    // Written on each successful check, whatever the change touched, so a status sent by the
    // caller is overwritten.
    input["status"] = ready ? "ready" : "new";
    return {};
}

Result<void> remove_video_notes(const Context& ctx, const Document& video) {
    const Context system = as_system(ctx);
    for (;;) {
        // Asks for the first page again each time, because the deletions have emptied the previous
        // one; moving an offset forward would skip notes. With 1200 notes the pages hold 500, 500
        // and 200, and an empty fourth ends the loop.
        auto page = list_docs(system, "video_annotations", set_limit(add_eq_filter(ListQuery{}, "video", video.id), 500));
        if (!page) return page.error();
        if (page->items.empty()) return {};
        for (const Document& note : page->items)
            if (auto removed = delete_doc(system, "video_annotations", note.id); !removed) return removed;
    }
}

// Expects the whole record, since the times are compared with each other and with the video; a
// partial change must be merged first.
Result<void> check_video_note(const Context& ctx, const Json& record) {
    auto video = load_referenced(ctx, "videos", text_of(record, "video"));
    if (!video) return video.error();
    const Json* start_value = member(record, "t_start");
    // A missing start counts as 0, and a missing end leaves out the comparisons that need one. A
    // note whose end equals its start is accepted.
    const double start = start_value && start_value->is_number() ? start_value->get<double>() : 0;
    const Json* end_value = member(record, "t_end");
    const bool has_end = end_value && end_value->is_number();
    const double end = has_end ? end_value->get<double>() : 0;
    if (start < 0) return invalid("the start time cannot be negative");
    if (has_end && start > end) return invalid("the end time cannot be before the start time");
    // The limit applies only once the video has a length. Both ends may touch it: in a 60 second
    // video a note at 60 passes and one at 60.5 does not.
    if (const Json* d = member(video->data, "duration_secs"); d && d->is_number()) {
        const double length = d->get<double>();
        if (start > length || (has_end && end > length))
            return invalid("the note must fall within the video's " + plain_decimal_text(length) + " seconds");
    }
    if (const Json* box = member(record, "frame_box"); box && !box->is_null()) {
        bool good = box->is_array() && box->size() == 4;
        // `good` comes first in the chain, so after one bad entry the rest are not read, and an
        // entry is read as a number only after is_number has confirmed it.
        if (good)
            for (const Json& v : *box) good = good && v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 1;
        if (!good)
            return invalid(
                "the box on the picture must be four numbers, each between 0 and 1: left, top, width and height");
    }
    return {};
}

Result<void> prepare_video_note(const Context& ctx, NewDoc& note) {
    if (auto checked = check_video_note(ctx, note.data); !checked) return checked;
    // Set after the check and over whatever the caller sent, so a signed-in user cannot name
    // someone else as author.
    if (ctx.actor.user_id) note.data["author"] = *ctx.actor.user_id;
    return {};
}

Result<void> check_video_note_change(const Context& ctx, const Document& stored, Json& change) {
    // The change holds just the keys being altered, so it is laid over the stored record before
    // checking. With 10 to 20 stored, a change of t_end to 5 is refused although it looks fine
    // alone. A null replaces the stored value, so a null t_end counts as no end.
    Json merged = stored.data.is_object() ? stored.data : Json::object();
    if (change.is_object())
        for (const auto& item : change.items()) merged[item.key()] = item.value();
    return check_video_note(ctx, merged);
}

Result<Json> import_track(const Context& ctx, const Document& video, const Json& args) {
    const std::string file = text_of(args, "file");
    {
        // The inner block closes the opened file before it is read below; its size is tested first
        // so that an oversized file is not loaded into memory. Exactly 100 MB still passes.
        auto opened = open_stored_file(ctx, file);
        if (!opened) return opened.error();
        auto size = opened->blob.size();
        if (!size) return size.error();
        if (*size > kMaxTrackFileBytes) return invalid("the track file is too big (max 100 MB)");
    }
    auto loaded = read_stored_file(ctx, file);
    if (!loaded) return loaded.error();
    auto imported = import_track_file(loaded->bytes);
    if (!imported) return imported.error();
    // The raw bytes are dropped once parsed, and the points once their JSON exists, so that the
    // copies of a large track do not pile up.
    loaded->bytes = std::string();
    const std::uint64_t skipped = imported->skipped;
    // A long track is thinned here, before its JSON is built: a million points would pass the engine's
    // size limit for a change and hold many times the file in memory.
    std::optional<std::size_t> thinned_from;
    Json change = {{"track", track_json(thin_track(imported->points, thinned_from))}};
    imported->points = {};
    auto updated = update_doc(ctx, "videos", video.id, std::move(change));
    if (!updated) return updated.error();
    if (thinned_from) {
        // The track arrived already cut to the cap, so apply_track saw nothing to thin and removed
        // any older count. The true count is therefore added by a second update, starting from the
        // meta just saved. That update carries no track, so apply_track does not run again and
        // erase it.
        Json meta = object_or_empty(member(updated->data, "meta"));
        meta["track_thinned_from"] = static_cast<std::uint64_t>(*thinned_from);
        updated = update_doc(ctx, "videos", video.id, Json{{"meta", std::move(meta)}});
        if (!updated) return updated.error();
    }
    const Json* track = member(updated->data, "track");
    const Json* meta = member(updated->data, "meta");
    const Json* from = meta ? member(*meta, "track_thinned_from") : nullptr;
    // Counts the track as saved: a file of 50000 good points reports 20000 here and 50000 as
    // thinned_from. Without thinning, the earlier count is gone from meta and null is reported.
    return Json{{"points", track && track->is_array() ? track->size() : 0},
                {"skipped", skipped},
                {"thinned_from", from ? *from : Json(nullptr)}};
}

Result<Json> clear_track(const Context& ctx, const Document& video, const Json&) {
    // The null is enough: apply_track then clears the outline and box and drops the thinning
    // count, and the status falls back to whether a length is set.
    auto updated = update_doc(ctx, "videos", video.id, Json{{"track", nullptr}});
    if (!updated) return updated.error();
    return Json{{"cleared", true}};
}

Resource videos_resource() {
    Resource r = new_resource("videos", "video", "Videos");
    r = resource_group(std::move(r), "data");
    r = resource_help(std::move(r),
                      "Footage with a position on the map for every moment. Vuo Zurur does not play or decode the "
                      "video; your browser does.");
    r = resource_title_field(std::move(r), "title");
    r = resource_fields(std::move(r), {
        searched(listed(required(text_field("title")))),
        field_help(required(file_field("file")), "The stored video file"),
        searched(long_field("description")),
        field_help(listed(float_field("duration_secs")), "Length in seconds"),
        listed(time_field("recorded_at")),
        field_help(text_field("sensor"), "The aircraft, drone or camera"),
        int_field("width"),
        int_field("height"),
        float_field("fps"),
        field_help(json_field("track"),
                   "A list of {t, lon, lat, alt, heading, speed}; t is seconds from the start of the video"),
        field_help(read_only(geo_field("footprint")), "The track drawn as a line"),
        read_only(json_field("bbox")),
        field_help(with_default(read_only(listed(enum_field("status", {"new", "ready"}))), "new"),
                   "Ready once the video has a track or a length"),
        field_help(ref_field("source", "sources"), "Where detections from this video are kept"),
        file_field("thumbnail"),
        tags_field("tags"),
        with_default(int_field("sensitivity"), 0),
        json_field("meta"),
    });
    r = resource_actions(
        std::move(r),
        {action_arg(action_help(new_action("import_track", "Import track from a file", import_track),
                                "Reads a CSV, JSON or GeoJSON file as the flight track and replaces the current one."),
                    required(file_field("file"))),
         new_action("clear_track", "Clear track", clear_track)});
    r = on_before_create(std::move(r), [](const Context& ctx, NewDoc& doc) { return check_video(ctx, doc.data, nullptr); });
    r = on_before_update(std::move(r), [](const Context& ctx, const Document& stored, Json& change) {
        // A change that is not an object has no keys to check or complete, so it passes through
        // here untouched.
        if (!change.is_object()) return Result<void>{};
        return check_video(ctx, change, &stored);
    });
    // Notes are visible only through their video, so they are removed while it still exists.
    return on_before_delete(std::move(r), remove_video_notes);
}

Resource video_notes_resource() {
    Resource r = new_resource("video_annotations", "video note", "Video notes");
    r = resource_group(std::move(r), "data");
    r = resource_help(std::move(r),
                      "A note on a video's timeline, optionally with a place on the map or a box on the picture.");
    r = resource_sort(std::move(r), "t_start", false);
    r = resource_title_field(std::move(r), "label");
    r = resource_fields(std::move(r), {
        listed(required(ref_field("video", "videos"))),
        field_help(listed(required(float_field("t_start"))), "Seconds from the start of the video"),
        listed(float_field("t_end")),
        searched(listed(required(text_field("label")))),
        searched(long_field("note")),
        text_field("class"),
        text_field("color"),
        field_help(geo_field("geometry"), "A place on the map"),
        field_help(json_field("frame_box"), "A box on the picture: [x, y, width, height], each from 0 to 1"),
        read_only(ref_field("author", "users")),
    });
    // A note shows where and what the footage saw: only those who may see the video see its notes.
    r = resource_parent(std::move(r), "video", "videos");
    // Create and update use different hooks because the author is stamped once, on creation; a
    // later edit by someone else leaves it in place.
    r = on_before_create(std::move(r), prepare_video_note);
    return on_before_update(std::move(r), check_video_note_change);
}

}  // namespace

void register_media(Registry& reg) {
    add_resource(reg, videos_resource());
    add_resource(reg, video_notes_resource());
    register_media_commands(reg);
}

}  // namespace vuo
