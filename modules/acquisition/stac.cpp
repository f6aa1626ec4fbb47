// A STAC catalogue takes no orders: its search finds items, and an order of its scenes is delivered by
// downloading each item's true-colour picture. A picture is never held in memory whole: it streams into the
// file store's own temporary file, and only a crop that saves enough is written a second time.
#include "modules/acquisition/stac.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "kernel/files/file_download.h"
#include "kernel/files/file_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/spatial.h"
#include "kernel/jobs/job_context.h"
#include "kernel/json_members.h"
#include "kernel/net/http_client.h"
#include "kernel/text.h"
#include "modules/acquisition/common.h"
#include "modules/acquisition/orders.h"
#include "modules/acquisition/remote.h"
#include "modules/compute/stats.h"
#include "modules/geo/geotiff_crop.h"

namespace vuo {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
// 500 MiB is 524,288,000 bytes; it applies when the provider sets no usable limit of its own.
constexpr std::uint64_t kDefaultLimit = 500 * kMiB;
constexpr std::uint64_t kDownloadSeconds = 1800;
// Progress reports and early disk writes share this step of 8 MiB, so neither happens for each
// small piece.
constexpr std::uint64_t kProgressEvery = 8 * kMiB;
constexpr std::size_t kBlock = 65536;
const char* const kNoPicture = "The scene has no true-colour picture.";
const char* const kNotDownloaded = "The picture could not be downloaded.";

Error too_big(std::uint64_t limit) {
    // The division rounds down, so a limit made of whole MiB is shown as exactly the number that
    // was configured.
    return invalid("The picture is bigger than the download limit of " + std::to_string(limit / kMiB) + " MB.");
}

// The store flushes a file to the disk before it keeps it; starting the disk's writes while the download goes
// on leaves that flush little to wait for. Only a hint: a failure changes nothing.
class EarlyWriteback {
public:
    EarlyWriteback() = default;
    // A copy would close the same descriptor a second time, by then perhaps belonging to another
    // file.
    EarlyWriteback(const EarlyWriteback&) = delete;
    EarlyWriteback& operator=(const EarlyWriteback&) = delete;
    ~EarlyWriteback() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Opens the file on first use.
    void start(const std::filesystem::path& path) {
        if (!opened_) {
            // Set before the open, so a failed open is not tried again with each later call. It
            // also ties the object to the first path it is given: one object serves one download.
            opened_ = true;
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        // An offset and a length of 0 cover the file from its start to its current end. The flag
        // starts writing the dirty pages without waiting for them to finish, and the result is
        // ignored because the download does not depend on it.
        if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }

private:
    int fd_ = -1;
    bool opened_ = false;
};

// The box is set only when the stored file is a crop; stac_fulfil then uses it to replace the
// scene's footprint and area.
struct StoredPicture {
    std::string file_id;
    std::optional<LonLatBox> cropped;
};

// The cropped picture from its first byte into a new stored file.
Result<Document> store_crop(const Context& ctx, AnonymousFile& crop, const std::string& name) {
    // The crop has just been written, so without the rewind the reading could start at its end and
    // store nothing.
    if (auto back = crop.rewind(); !back) return back.error();
    auto begun = begin_file_write(ctx);
    if (!begun) return begun.error();
    FileWriter writer = std::move(*begun);
    std::string block(kBlock, '\0');
    for (;;) {
        auto got = crop.read(block.data(), block.size());
        // Once the writer exists, a failure inside the loop must discard it before returning, so
        // that no half-written file is left with the store.
        if (!got) {
            discard_file_write(std::move(writer));
            return invalid(kNotDownloaded);
        }
        if (*got == 0) break;
        if (auto written = write_file_chunk(writer, std::string_view(block.data(), *got)); !written) {
            discard_file_write(std::move(writer));
            return written.error();
        }
    }
    return finish_file_write(std::move(writer), name, "image/tiff", "acquisition");
}

// One scene's picture, downloaded, cut to the box when that saves enough, and stored. Every failure is the
// scene's reason in the delivery note.
Result<StoredPicture> fetch_scene_picture(const JobContext& job, const Json& scene, const std::string& name,
                                          std::uint64_t limit, const std::optional<LonLatBox>& box,
                                          std::size_t index, std::size_t count) {
    // This is also the way out for a catalogue item without a usable "visual" asset, since
    // stac_asset_href stored null for it.
    const std::string* address = json_text_member(scene, "download_url");
    if (!address) return invalid(kNoPicture);
    auto made = http_client_for_url(*address, kDownloadSeconds);
    // The reason for refusing the address is replaced by the general wording, which is what the
    // delivery note will show.
    if (!made) return invalid(kNotDownloaded);
    auto& [client, checked] = *made;

    const std::string progress_text =
        "Downloading scene " + std::to_string(index + 1) + " of " + std::to_string(count);
    EarlyWriteback flusher;
    // These three are shared by the steps below: the announced length if there is one, the bytes
    // received so far, and the value of that count at the last progress report.
    std::optional<std::uint64_t> expected;
    std::uint64_t read = 0;
    std::uint64_t reported = 0;

    OutboundRequest request;
    request.url = checked.url;
    AnswerIntoFile steps;
    // The client hands over small pieces; the store takes them in whole blocks.
    steps.block = kBlock;
    steps.head = [&](long status, const HttpHeaders& headers) -> std::optional<Error> {
        if (status < 200 || status > 299) return invalid(kNotDownloaded);
        // An announced length of 0 is treated like a missing one. A length over the limit ends the
        // download here, before its body is taken in.
        if (auto length = announced_length(headers); length && *length > 0) {
            expected = length;
            if (*length > limit) return too_big(limit);
        }
        return std::nullopt;
    };
    steps.piece = [&](const FileWriter& writer, std::string_view piece) -> std::optional<Error> {
        read += piece.size();
        // The limit is checked again on the bytes received, because the announced length may be
        // missing or too low.
        if (read > limit) return too_big(limit);
        if (read - reported >= kProgressEvery) {
            reported = read;
            flusher.start(writer.temp_path());
            // Without an announced length the limit stands in for the size, which makes the
            // progress an underestimate. For the second of four scenes (index 1) with 50 of 100
            // MiB read, the fraction is (1 + 0.5) / 4 = 0.375.
            double whole = static_cast<double>(expected ? *expected : limit);
            double fraction = (static_cast<double>(index) + static_cast<double>(read) / whole) /
                              static_cast<double>(count);
            // An error from the progress report ends the download; stac_fulfil then asks whether
            // the job was cancelled.
            if (auto told = set_job_progress(job, fraction, progress_text); !told) return told.error();
        }
        return std::nullopt;
    };
    // The store's own size limit speaks for itself; a disk failure is a failed download.
    steps.write_failed = [](const Error& failed) {
        return failed.kind == ErrorKind::invalid ? failed : invalid(kNotDownloaded);
    };
    steps.unfinished = [](const Error*, bool) { return invalid(kNotDownloaded); };
    steps.whole = [&](const OutboundResponse&) -> std::optional<Error> {
        // A connection that closes early can look like a finished answer. An empty body, or 9
        // bytes where 10 were announced, is refused here before the file can be cropped or stored.
        if (read == 0 || (expected && read != *expected)) return invalid(kNotDownloaded);
        return std::nullopt;
    };
    auto streamed = stream_answer_to_file(job.ctx, client, std::move(request), steps);
    if (!streamed) return streamed.error();
    FileWriter writer = std::move(*streamed);

    const std::string file_name = scene_file_name(name);
    if (box) {
        // The crop reads the writer's temporary file, so it has to run before that file is
        // finished or discarded. When it yields nothing, the whole picture is stored below.
        if (auto crop = crop_to_area(writer.temp_path().string(), *box)) {
            // The crop lives in a file of its own, so the full download can be dropped before the
            // crop is copied into the store.
            discard_file_write(std::move(writer));
            auto stored = store_crop(job.ctx, crop->file, file_name);
            if (!stored) return stored.error();
            return StoredPicture{stored->id, crop->footprint};
        }
    }
    auto stored = finish_file_write(std::move(writer), file_name, "image/tiff", "acquisition");
    if (!stored) return stored.error();
    return StoredPicture{stored->id, std::nullopt};
}

// The box is ordered least x, least y, greatest x, greatest y: the positions (10, 50) and (12, 49)
// give 10, 49, 12, 50. A geometry without positions gives no box, and the pictures are then kept
// whole.
std::optional<LonLatBox> area_box(const Json& geometry) {
    auto positions = all_positions(geometry);
    if (positions.empty()) return std::nullopt;
    LonLatBox box{positions[0].x, positions[0].y, positions[0].x, positions[0].y};
    for (const auto& p : positions) {
        box[0] = std::min(box[0], p.x);
        box[1] = std::min(box[1], p.y);
        box[2] = std::max(box[2], p.x);
        box[3] = std::max(box[3], p.y);
    }
    return box;
}

}  // namespace

std::string stac_collection(const Document& provider) {
    const std::string* stored = json_text_member(provider.data, "collection");
    // A collection of blanks only counts as not set; any other text is used as stored, without
    // trimming.
    if (!stored || is_blank(*stored)) return kDefaultStacCollection;
    return *stored;
}

// The setting is in MiB: 200 gives 209,715,200 bytes. A missing value, a text, a fraction such as
// 1.5, zero and a negative number all lead to the default.
std::uint64_t stac_download_limit(const Document& provider) {
    const Json* mb = json_member(provider.data, "max_download_mb");
    if (!mb || !mb->is_number_integer()) return kDefaultLimit;
    if (mb->is_number_unsigned()) {
        auto u = mb->get<std::uint64_t>();
        if (u == 0) return kDefaultLimit;
        // Multiplying by 2^20 would wrap from 2^44 upwards and turn a huge setting into a tiny
        // limit, so such values become the largest number instead.
        return u > (std::numeric_limits<std::uint64_t>::max() >> 20) ? std::numeric_limits<std::uint64_t>::max()
                                                                     : u * kMiB;
    }
    // Parsed JSON holds non-negative integers as unsigned, so this branch is for negative numbers
    // and for values set from a signed integer in code.
    auto v = mb->get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) * kMiB : kDefaultLimit;
}

std::string stac_window_text(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end) {
    using namespace std::chrono;
    // An end exactly on midnight UTC stands for a whole day, so 86,399 seconds are added and it
    // becomes 23:59:59 of that day. Without this, a window whose start and end are the same
    // midnight would cover a single instant. An end at another time of day is left alone.
    if (end.time_since_epoch() % hours(24) == system_clock::duration::zero()) end += seconds(86400 - 1);
    return time_text(start) + "/" + time_text(end);
}

// The "intersects" member of a STAC search takes a bare geometry, so a Feature is unwrapped and
// the geometries of a FeatureCollection are gathered into one GeometryCollection. An area that is
// already a geometry passes unchanged.
Json stac_intersects(const Json& area) {
    const std::string* type = json_text_member(area, "type");
    if (!type) return area;
    if (*type == "Feature") {
        const Json* geometry = json_member(area, "geometry");
        return geometry ? *geometry : Json(nullptr);
    }
    if (*type == "FeatureCollection") {
        Json geometries = Json::array();
        if (const Json* features = json_member(area, "features"); features && features->is_array())
            for (const Json& feature : *features)
                if (const Json* geometry = json_member(feature, "geometry")) geometries.push_back(*geometry);
        return Json{{"type", "GeometryCollection"}, {"geometries", std::move(geometries)}};
    }
    return area;
}

// Sorting by time, newest first, matters together with the limit: when more scenes match than are
// asked for, the catalogue returns the latest. The cloud limit is inclusive ("lte").
Json stac_search_body(const Document& provider, const Json& area, const ArchiveQuery& query) {
    return Json{{"collections", Json::array({stac_collection(provider)})},
                {"datetime", stac_window_text(query.start, query.end)},
                {"intersects", stac_intersects(area)},
                {"limit", query.limit},
                {"query", {{"eo:cloud_cover", {{"lte", query.max_cloud}}}}},
                {"sortby", Json::array({{{"direction", "desc"}, {"field", "properties.datetime"}}})}};
}

Result<std::vector<Json>> stac_search(const Document& provider, const Json& area, const ArchiveQuery& query) {
    // Refused before any request is sent; stac_item_to_scene relies on this when it labels each
    // scene "optical".
    if (query.product != "optical") return invalid("This provider supplies optical imagery only.");
    auto answer = provider_request(provider, "POST", "search", stac_search_body(provider, area, query));
    if (!answer) return answer.error();
    const Json* features = json_member(*answer, "features");
    if (!features || !features->is_array()) return provider_error(provider, "gave an answer we could not read");
    return collect_stac_scenes(*features, query.limit);
}

Json stac_asset_href(const Json& item, const std::string& name) {
    const Json* assets = json_member(item, "assets");
    const Json* asset = assets ? json_member(*assets, name.c_str()) : nullptr;
    const std::string* href = asset ? json_text_member(*asset, "href") : nullptr;
    // Only absolute http and https addresses of up to 2000 bytes are kept. A relative path or
    // another scheme such as "s3:" gives null, so the scene can still be found and ordered but has
    // no picture to download.
    if (!href || href->size() > 2000) return nullptr;
    if (href->rfind("https://", 0) == 0 || href->rfind("http://", 0) == 0) return *href;
    return nullptr;
}

std::optional<Json> stac_item_to_scene(const Json& item) {
    const Json* id = json_member(item, "id");
    if (!id || !usable_scene_id(*id)) return std::nullopt;
    const Json* found = json_member(item, "geometry");
    // A missing geometry becomes null, which holds_polygon refuses, so one test covers both a
    // missing and an unusable footprint.
    Json geometry = found ? *found : Json(nullptr);
    if (!holds_polygon(geometry)) return std::nullopt;
    const Json* properties = json_member(item, "properties");
    auto property = [&](const char* key) {
        const Json* v = properties ? json_member(*properties, key) : nullptr;
        return v ? *v : Json(nullptr);
    };
    Json gsd = property("gsd");
    return Json{{"id", *id},
                {"acquired_at", property("datetime")},
                {"cloud_cover", property("eo:cloud_cover")},
                {"gsd_m", gsd.is_number() ? finite_or_null(gsd.get<double>()) : Json(10.0)},
                {"product", "optical"},
                {"area_km2", finite_or_null(geometry_area_km2(geometry))},
                {"footprint", geometry},
                {"thumbnail", stac_asset_href(item, "thumbnail")},
                {"download_url", stac_asset_href(item, "visual")}};
}

std::vector<Json> collect_stac_scenes(const Json& items, std::int64_t limit) {
    std::vector<Json> scenes;
    if (!items.is_array()) return scenes;
    for (const Json& item : items) {
        // As in collect_supplier_scenes, skipped items do not use up the limit.
        if (static_cast<std::int64_t>(scenes.size()) >= limit) break;
        if (auto scene = stac_item_to_scene(item)) scenes.push_back(std::move(*scene));
    }
    return scenes;
}

// Each character outside letters, digits, "-", "_" and "." becomes one underscore, however many
// bytes it has: "S2/é" gives "S2__.tif". The extension is added even when the name already has
// one.
std::string scene_file_name(const std::string& name) {
    std::string out;
    out.reserve(name.size() + 4);
    std::size_t open = 0;  // continuation bytes still expected by the character being read
    for (unsigned char c : name) {
        // The lead byte has already written the underscore, so the continuation bytes it announced
        // are swallowed. A stray continuation byte with none expected falls through and gets its
        // own underscore.
        if (open > 0 && (c & 0xC0) == 0x80) {
            --open;
            continue;
        }
        // A character cut short ends here, so the byte that interrupts it is judged by itself: a
        // three-byte lead followed directly by "a" gives "_a".
        open = 0;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        out += keep ? static_cast<char>(c) : '_';
        if (c >= 0xF0) open = 3;
        else if (c >= 0xE0) open = 2;
        else if (c >= 0xC0) open = 1;
    }
    return out + ".tif";
}

// Runs inside the fulfil job: it marks the order as processing, fetches the scenes one after
// another and hands the results to deliver_order. A picture that fails does not fail the order; an
// error from the status change or a progress report, or a cancelled job, ends the run before
// delivery.
Result<Document> stac_fulfil(const JobContext& job, const Document& order, const Document& provider) {
    auto started = set_order_status(job.ctx, order.id, "processing", Json{{"message", "Downloading your imagery."}});
    if (!started) return started.error();

    std::vector<Json> scenes = order_scenes(order);
    const std::size_t n = scenes.size();
    const Json* geometry = json_member(order.data, "geometry");
    // The box comes from the area stored with the order, not from the scenes, and the same box is
    // used to crop each picture.
    const std::optional<LonLatBox> box = geometry ? area_box(*geometry) : std::nullopt;
    const std::uint64_t limit = stac_download_limit(provider);

    std::vector<DeliveryItem> items;
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string* id = json_text_member(scenes[i], "id");
        const std::string name = id ? *id : "scene";
        // The fraction counts finished scenes, so before the third of four it is 2 / 4 = 0.5. With
        // no scenes the loop does not run and nothing is divided by zero.
        if (auto told = set_job_progress(job, static_cast<double>(i) / static_cast<double>(n),
                                         "Downloading scene " + std::to_string(i + 1) + " of " + std::to_string(n));
            !told)
            return told.error();
        Json scene = scenes[i];
        auto picture = fetch_scene_picture(job, scene, name, limit, box, i, n);
        if (picture) {
            if (picture->cropped) {
                const LonLatBox& b = *picture->cropped;
                // The feature must describe the file it carries: after a crop, the scene's full
                // footprint would claim ground the picture no longer shows. The area is computed
                // from the new footprint, so this order of the two lines matters.
                scene["footprint"] = bbox_polygon(b[0], b[1], b[2], b[3]);
                scene["area_km2"] = finite_or_null(geometry_area_km2(scene["footprint"]));
            }
            items.push_back({std::move(scene), picture->file_id});
            continue;
        }
        // A cancelled download comes back as an ordinary error. Without this check before the
        // failure is recorded, the scene would be noted as having no picture and the loop would
        // move on to the next one.
        if (job_cancel_requested(job)) return conflict("the job was cancelled");
        failures.push_back(name + ": " + picture.error().message);
        // The scene is still delivered as a footprint without a file, so each ordered scene keeps
        // its place among the items.
        items.push_back({std::move(scene), std::nullopt});
    }

    std::string note;
    if (!failures.empty()) {
        note = " Footprints only, no picture for ";
        // Two failures read "A: reason; B: reason". The note stays empty when each picture
        // arrived.
        for (std::size_t k = 0; k < failures.size(); ++k) note += (k ? "; " : "") + failures[k];
        // The cut counts code points, not bytes, so a long list of failures cannot end in the
        // middle of a multi-byte character.
        note = first_code_points(note, 500);
    }
    return deliver_order(job.ctx, order, items, note);
}

}  // namespace vuo
