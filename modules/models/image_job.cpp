/*
 * Runs an ONNX picture model over a GeoTIFF as a charged background job and saves boxes, a class
 * or a class picture as a new source. start_picture_run checks the request and starts the job;
 * picture_run_job then fills one PictureRun with settings, picture, model, window, chip grid,
 * reader and labels, and run_picture_model charges, runs the task and refunds on failure.
 * Detection and classification go through for_each_chip: worker threads cut and run chips, and the
 * calling thread takes them back in chip order through a ChipQueue. The checks on area, chip count
 * and disk room stand before the charge, and a new check belongs there too.
 */
#include "modules/models/image_job.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/job_context.h"
#include "modules/geo/geotiff_window.h"
#include "modules/geo/picture.h"
#include "modules/models/image_classify.h"
#include "modules/models/image_detect.h"
#include "modules/models/image_job_results.h"
#include "modules/models/image_params.h"
#include "modules/models/jobs.h"
#include "modules/models/params.h"
#include "modules/models/resources.h"

namespace vuo {

namespace {

// A value of another type counts as missing: both give an empty string, so callers cannot tell the
// two apart.
std::string text_arg(const Json& args, const char* name) {
    if (!args.is_object()) return "";
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer leads into the document's own data, so the document must outlive it and stay
// unchanged meanwhile. A params value of null is treated like a missing one.
const Json* model_params(const Document& model) {
    auto it = model.data.find("params");
    return it != model.data.end() && !it->is_null() ? &*it : nullptr;
}

// Name and sensitivity come from the document the user chose, so a raster source brings its own
// and not those of the file beneath it.
PictureChoice choice_of(const Document& doc, std::string file) {
    PictureChoice choice;
    choice.file = std::move(file);
    choice.name = doc_str(doc, "name").value_or("picture");
    choice.sensitivity = doc_int(doc, "sensitivity").value_or(0);
    return choice;
}

// The gap between the two limits keeps thinning rare. After a cut to 200000, chips of at most 1000
// boxes need at least 201 more chips to pass 400000 again; with equal limits the suppression could
// run again on nearly every chip.
constexpr std::size_t kBoxesBeforeThinning = 400000;
constexpr std::size_t kBoxesKept = 200000;
constexpr const char* kPricedAction = "model.infer";

// Four bytes for each float value of each band: an input size of 640 with 3 bands gives 640 * 640
// * 3 * 4 = 4915200 bytes.
std::uint64_t chip_bytes(const PictureModelSettings& settings) {
    return settings.input_size * settings.input_size * settings.bands.size() * 4;
}

Json run_counts(const PictureRun& run, std::uint64_t chips) {
    return Json{{"chips", chips}, {"chip_bytes", chip_bytes(run.settings)}};
}

// The cut relies on suppress_overlaps returning the best boxes first; on another order it would
// drop good boxes.
std::vector<Detection> best_boxes(std::vector<Detection> boxes, float iou_threshold) {
    boxes = suppress_overlaps(std::move(boxes), iou_threshold);
    if (boxes.size() > kBoxesKept) boxes.resize(kBoxesKept);
    return boxes;
}

Result<Json> run_detection(PictureRun& run, std::uint64_t chips) {
    std::vector<Detection> kept;
    // Called on the worker threads, several chips at a time, so it touches only its own chip's
    // work and reads the run. Thinning inside the chip and dropping the outputs here keeps chips
    // small while they wait in the queue.
    auto read = [](const PictureRun& r, ChipWork& work) -> Status {
        auto boxes = decode_detections(work.outputs, r.settings);
        if (!boxes) return boxes.error();
        work.boxes = suppress_overlaps(std::move(*boxes), r.settings.iou_threshold);
        work.outputs.clear();
        return {};
    };
    // Called on the run's own thread, one chip after another, which is why `kept` needs no lock.
    auto looped = for_each_chip(run, read, [&](ChipWork& work) -> Status {
        keep_boxes_in_window(kept, work.boxes, work.x, work.y, run.window);
        // Memory stays bounded on a picture of any size.
        if (kept.size() > kBoxesBeforeThinning) kept = best_boxes(std::move(kept), run.settings.iou_threshold);
        return {};
    });
    if (!looped) return looped.error();
    // Needed even when no thinning took place: chips overlap, so one object can be found in two of
    // them, and the suppression inside a chip cannot see that.
    kept = best_boxes(std::move(kept), run.settings.iou_threshold);
    // The rings go to the store already written as text: the same bytes as features, without a JSON value each.
    std::vector<NewFeature> records = boxes_to_records(kept, *run.opened, run.settings, run.labels, run.picture.name);
    // Swapping with an empty vector gives the memory back before the save, which clear() would not
    // do. The boxes are gone from here on; the count below comes from the records.
    std::vector<Detection>().swap(kept);
    auto source = save_picture_records(run, records, uniform_record_style(run.labels, records), "Boxes found by");
    if (!source) return source.error();
    Json result = run_counts(run, chips);
    result["source"] = source->id;
    result["detections"] = records.size();
    return result;
}

Result<Json> run_classification(PictureRun& run, std::uint64_t chips) {
    ClassScores scores;
    // With no read step the model's outputs stay in the work until this point. Scores are gathered
    // in chip order however many workers run, so the thread count does not change the order of the
    // sums.
    auto looped = for_each_chip(run, nullptr, [&](ChipWork& work) -> Status { return add_chip_scores(scores, work.outputs); });
    if (!looped) return looped.error();
    auto feature = picture_class_feature(*run.opened, run.settings, scores, run.picture.name);
    if (!feature) return feature.error();
    Json labelled = add_category_properties(run.labels, std::move(*feature));
    auto source = save_picture_results(run, {labelled}, "The class of the picture, by");
    if (!source) return source.error();
    Json result = run_counts(run, chips);
    result["source"] = source->id;
    // An empty ranking leaves "best" out of the result instead of giving it an empty value.
    const auto ranked = rank_classes(scores);
    if (!ranked.empty())
        result["best"] = {{"class", class_name(run.settings, ranked.front().first)},
                          {"score", round_score(ranked.front().second)}};
    return result;
}

// A class picture must fit in the file store and its temporary raster on the disk before any chip is paid.
Status check_segment_room(const Config& config, const Picture& picture) {
    // One byte is counted per pixel of the full-size level, with 1 MiB on top for the file limit.
    // 20000 by 10000 pixels make 200000000 bytes, which a limit of 191 MB refuses and one of 192
    // MB accepts.
    const std::uint64_t pixels = std::uint64_t(picture.levels.front().width) * picture.levels.front().height;
    const std::uint64_t limit = config.max_upload_mb * 1048576ull;
    if (pixels + 1048576ull > limit)
        return invalid("The class picture of this run would be larger than the file limit of " +
                       std::to_string(config.max_upload_mb) + " MB. Choose a smaller picture.");
    struct statvfs disk {};
    // When the disk cannot be asked, the run goes ahead without this check. Otherwise two bytes
    // per pixel must be free; for 200000000 pixels the message rounds 381.5 up to 382 MB.
    if (::statvfs(config.tmp_dir().c_str(), &disk) == 0) {
        const std::uint64_t free_bytes = std::uint64_t(disk.f_bavail) * disk.f_frsize;
        if (free_bytes < 2 * pixels)
            return invalid("There is not enough free disk space for this run: it needs " +
                           std::to_string((2 * pixels + 1048575) / 1048576) + " MB.");
    }
    return {};
}

// This budget is shared by the workers together; chip_worker_count divides it by what one worker
// holds.
constexpr std::uint64_t kChipWorkerBytes = 1ull << 30;
constexpr std::size_t kChipsPerWorker = 2;

// The chips between the workers and the run's thread: workers claim chip numbers in order, at most
// `ahead` beyond the chip the run takes next, and hand them in; the run takes them back in order.
class ChipQueue {
public:
    // At least one slot is forced because chip numbers are taken modulo `ahead_`, which must not
    // be zero.
    ChipQueue(std::size_t chips, std::size_t ahead)
        : ahead_(std::max<std::size_t>(1, ahead)), slots_(ahead_), end_(chips) {}

    // The next chip to read, or nothing once the run stopped or no chip is left to read.
    std::optional<std::size_t> claim() {
        std::unique_lock<std::mutex> hold(lock_);
        // The window keeps claimed chips in different slots. With 4 slots, chips 0 to 3 can be
        // claimed at once; chip 4 shares slot 0 with chip 0 and must wait until chip 0 has been
        // taken.
        room_.wait(hold, [&] { return stopped_ || next_ >= end_ || next_ < taken_ + ahead_; });
        if (stopped_ || next_ >= end_) return std::nullopt;
        return next_++;
    }

    // Only a hint for deciding whether loading a model is worthwhile: another worker may claim the
    // last chip right after the answer, so claim() still decides.
    bool chips_left() {
        std::lock_guard<std::mutex> hold(lock_);
        return !stopped_ && next_ < end_;
    }

    // Takes only a chip number that claim() gave out, since that is what guarantees an empty slot.
    // Chips before a failed one were claimed earlier and still arrive, so the failure reported
    // does not depend on which worker was fastest.
    void hand_in(ChipWork work, Status status) {
        std::lock_guard<std::mutex> hold(lock_);
        // Chips after a failed one are not needed: the run ends at the first failure in chip order.
        if (!status) end_ = std::min(end_, work.k + 1);
        Slot& slot = slots_[work.k % ahead_];
        slot.work = std::move(work);
        slot.status = std::move(status);
        slot.full = true;
        ready_.notify_all();
    }

    // Chip k, once a worker handed it in; an error when it failed or no worker is left to read it.
    Result<ChipWork> take(std::size_t k) {
        std::unique_lock<std::mutex> hold(lock_);
        Slot& slot = slots_[k % ahead_];
        // finished_ is part of the condition so that a chip nobody handed in ends the wait instead
        // of blocking the run for good.
        ready_.wait(hold, [&] { return (slot.full && slot.work.k == k) || finished_; });
        if (!slot.full || slot.work.k != k) return internal_error("chip " + std::to_string(k + 1) + " was not read");
        // Freeing the slot and counting the chip, failed or not, moves the window on by one and
        // wakes waiting workers. The count stands for the next chip number only while chips are
        // taken as 0, 1, 2 and so on; skipping one would let a slot be overwritten.
        slot.full = false;
        ++taken_;
        room_.notify_all();
        if (!slot.status) return slot.status.error();
        return std::move(slot.work);
    }

    // Wakes workers waiting for room, which then get no chip. A chip already being read is not
    // interrupted.
    void stop() {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
        room_.notify_all();
    }

    // To be called only after the last worker has returned: from then on take() reports a chip
    // that is not in its slot as missing instead of waiting for it.
    void finish() {
        std::lock_guard<std::mutex> hold(lock_);
        finished_ = true;
        ready_.notify_all();
    }

private:
    struct Slot {
        ChipWork work;
        Status status;
        bool full = false;
    };
    std::mutex lock_;
    std::condition_variable room_, ready_;
    // Must stay declared above `slots_`, which is sized from it: members are initialised in the
    // order of their declaration.
    const std::size_t ahead_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0, taken_ = 0, end_;
    bool stopped_ = false, finished_ = false;
};

// Cut, run and read one chip; the chip's inputs are let go as soon as the model has them.
Status read_one_chip(const PictureRun& run, const OnnxPictureModel& model, ChipReader& reader, const ChipRead& read,
                     ChipWork& work) {
    // Exceptions become the chip's status, so a claimed chip is still handed in with its real
    // cause. Let through, they would end the worker and the run would only learn that the chip was
    // not read.
    try {
        auto chip = cut_chip(reader, work.x, work.y);
        if (!chip) return chip.error();
        work.chip = std::move(*chip);
        auto outputs = run_model_on_chip(model, work.chip.values);
        if (!outputs) return outputs.error();
        work.outputs = std::move(*outputs);
        std::vector<float>().swap(work.chip.values);
        return read ? read(run, work) : Status{};
    } catch (const std::bad_alloc&) {
        return internal_error("no memory for picture chip " + std::to_string(work.k + 1));
    } catch (const std::exception& e) {
        return internal_error(e.what());
    }
}

}  // namespace

// The smallest of three limits wins, but never less than one: engine threads, one worker per two
// chips, and the memory budget. With 8 threads, 5 chips and 300 MiB per worker the limits are 8, 2
// and 3, so 2 workers run.
std::size_t chip_worker_count(const OnnxPictureModel& model, const PictureModelSettings& settings, std::size_t chips) {
    std::size_t workers = static_cast<std::size_t>(std::max(1, engine_thread_count()));
    // A worker loads a model of its own, which costs about one chip's run: it pays off from two chips on.
    workers = std::min(workers, std::max<std::size_t>(1, chips / kChipsPerWorker));
    // A worker holds its model and the chip it cuts.
    const std::uint64_t each = onnx_model_bytes(model) + 2 * chip_bytes(settings);
    // A worker larger than the whole budget makes the division 0; the lower bound of 1 still lets
    // the run go on with a single model.
    return std::min<std::size_t>(workers, std::max<std::uint64_t>(1, kChipWorkerBytes / each));
}

// `read` is called on several worker threads at once and may be empty; `take` is called on the
// caller's thread in chip order. The first failure in that order, from either step or from the
// progress report, ends the loop and is returned.
Status for_each_chip(PictureRun& run, const ChipRead& read, const ChipTake& take) {
    const std::size_t columns = run.grid.columns.size();
    const std::size_t n = columns * run.grid.rows.size();
    if (n == 0) return {};
    const std::size_t workers = chip_worker_count(run.network, run.settings, n);
    // Twice the workers leaves room for one chip in work and one waiting per worker, and bounds
    // the chips held in memory when `take` is slower than the models.
    ChipQueue queue(n, 2 * workers);

    auto work_on = [&](std::size_t part) {
        try {
            OnnxPictureModel own;
            // Part 0 uses the model the run has already loaded, so a single worker costs no second
            // load and work can start at once.
            const OnnxPictureModel* model = &run.network;
            if (part > 0) {
                // A worker started only once the others have claimed every chip loads nothing; one whose model
                // cannot be loaded (short of memory) leaves its share to the others.
                if (!queue.chips_left()) return;
                auto loaded = load_onnx_picture_model(run.network_path, run.settings);
                if (!loaded) return;
                own = std::move(*loaded);
                model = &own;
            }
            ChipReader reader = another_chip_reader(run.reader);
            while (auto k = queue.claim()) {
                ChipWork work;
                work.k = *k;
                // Chips are numbered row by row: with 3 columns, chip 4 is column 4 % 3 = 1 and
                // row 4 / 3 = 1.
                work.x = run.grid.columns[*k % columns];
                work.y = run.grid.rows[*k / columns];
                Status done = read_one_chip(run, *model, reader, read, work);
                queue.hand_in(std::move(work), std::move(done));
            }
        } catch (...) {
            // What is left unread is then reported by the taker as missing.
        }
    };
    // A thread of its own starts the workers, so that this one is free to take chips while they
    // run.
    std::thread feeder;
    try {
        feeder = std::thread([&] {
            try {
                run_models_side_by_side(workers, work_on);
            } catch (...) {
                // The chips no worker handed in are reported missing.
            }
            // Reached after an exception as well; without it take() could wait forever for a chip
            // that will not come.
            queue.finish();
        });
    } catch (const std::exception& e) {
        return internal_error(std::string("cannot start the chip readers: ") + e.what());
    }
    // Runs on every way out of the loop. Workers waiting for room must be stopped before the join
    // or it would never return, and the join must come before `queue` goes away because the
    // workers still use it. It is declared after both, so it is destroyed first, and after the
    // thread has started, so there is one to join.
    struct Join {
        ChipQueue& queue;
        std::thread& feeder;
        ~Join() {
            queue.stop();
            feeder.join();
        }
    } join{queue, feeder};

    for (std::size_t k = 0; k < n; ++k) {
        // Reported before waiting for the chip, so a cancelled job stops here. With 4 chips the
        // values are 0.02, 0.24, 0.46 and 0.68.
        if (auto reported = set_job_progress(*run.job, 0.02 + 0.88 * double(k) / double(n),
                                             "Reading piece " + std::to_string(k + 1) + " of " + std::to_string(n));
            !reported)
            return reported;
        auto next = queue.take(k);
        if (!next) return next.error();
        if (auto s = take(*next); !s) return s;
    }
    return {};
}

// Carries on where the chip loop's share ends: any chips at all put the base at 0.90, and `share`
// from 0 to 1 moves it up to 0.98, leaving the rest for saving and the final report.
Status outline_progress(const PictureRun& run, double share) {
    const double n = double(run.grid.columns.size() * run.grid.rows.size());
    const double base = n > 0 ? 0.88 * n / n + 0.02 : 0.02;
    return set_job_progress(*run.job, base + 0.08 * share, "Outlining the areas");
}

// The charge comes first, so without enough credit no chip is read. A failure of the task, a
// cancel during the chips included, gives the credits back.
Result<Json> run_picture_model(const JobContext& job, const Context& owner, std::uint64_t chips,
                               const std::string& model_id, PictureRun& run) {
    auto charged = charge_credits(owner, kPricedAction, double(chips), std::string("Credits for ") + kPricedAction,
                                  model_id);
    if (!charged) return charged.error();
    Result<Json> result = run.settings.task == PictureTask::detect     ? run_detection(run, chips)
                          : run.settings.task == PictureTask::classify ? run_classification(run, chips)
                                                                       : run_segmentation(run);
    // The two other tasks add their counts themselves; run_segmentation is not given the chip
    // number, so its counts are merged here.
    if (result && run.settings.task == PictureTask::segment) result->update(run_counts(run, chips));
    if (!result) {
        // A failed refund is only logged, so the caller still gets the error that ended the run.
        if (auto refunded = refund_credits(owner, *charged, std::string("Refund for ") + kPricedAction, model_id);
            !refunded)
            write_job_log(job, "could not give the credits back: " + refunded.error().message);
        return result;
    }
    // The results are saved and paid for: a cancel that comes only now does not undo them.
    if (auto done = set_job_progress(job, 1.0, "Done"); !done)
        write_job_log(job, "the run had finished when it was cancelled; its results are kept");
    return result;
}

// The id is tried as a file first, then as a source. Both ways end in a stored file id, so later
// steps need not know which one was chosen; whether the file is a GeoTIFF is checked on opening.
Result<PictureChoice> resolve_model_picture(const Context& ctx, const std::string& id) {
    if (auto file = get_doc(ctx, "files", id)) return choice_of(*file, file->id);
    auto source = get_doc(ctx, "sources", id);
    if (!source) return not_found("no stored GeoTIFF file or raster source has that id. Choose the picture again");
    auto file = doc_str(*source, "file");
    if (!file || doc_str(*source, "kind") != std::optional<std::string>("raster"))
        return invalid("this source is not a picture. Choose a raster source or a GeoTIFF file");
    return choice_of(*source, *file);
}

Result<PicturePtr> open_model_picture(const Context& ctx, const std::string& file_id) {
    auto path = stored_file_path(ctx, file_id);
    if (!path) return path.error();
    if (!is_tiff_file(path->string()))
        return invalid("This picture is not a GeoTIFF. Models read GeoTIFF pictures (.tif) with a map position.");
    return open_picture(path->string());
}

// Params that are no object, or a "file" that is missing or not text, give nothing rather than an
// error.
std::optional<std::string> settings_file_id(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find("file");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

LabelMap model_label_map(const Context& ctx, const Json& params) { return label_category_table(ctx, params); }

// Advice only: missing params or a picture that cannot be resolved give no warning and do not stop
// the run.
std::optional<std::string> picture_gsd_warning(const Context& ctx, const Document& model, const std::string& picture_id) {
    const Json* params = model_params(model);
    if (!params) return std::nullopt;
    auto resolved = resolve_picture(ctx, picture_id);
    if (!resolved) return std::nullopt;
    return gsd_mismatch_warning(*params, picture_pixel_size(*resolved->picture));
}

// The architecture's name picks the job kind. Errors in the picture id or the overrides of an
// image_onnx model are answered here at once, before a job exists.
Result<Json> start_picture_run(const Context& ctx, const Document& model, const Json& args) {
    auto architecture = load_model_architecture(ctx, model);
    if (!architecture) return architecture.error();
    const std::string name = doc_str(*architecture, "name").value_or("");
    std::string kind;
    std::string prefix;
    if (name == "image_onnx") {
        if (auto picture = resolve_model_picture(ctx, text_arg(args, "picture")); !picture) return picture.error();
        if (auto overrides = check_run_overrides(model, args); !overrides) return overrides.error();
        // Must stay the same text as the kind registered in infer_picture_job_kind.
        kind = "model.infer_picture";
        prefix = "Read pictures with";
    } else if (name == "pixel_classifier") {
        kind = "pixel.classify";
        prefix = "Classify a picture with";
    } else {
        return invalid("only a model that reads pictures (image_onnx or pixel_classifier) can be run on a picture. Use "
                       "`infer` to score the features of a source");
    }
    auto warning = picture_gsd_warning(ctx, model, text_arg(args, "picture"));
    auto job = start_model_job(ctx, kind, prefix, model, args);
    if (!job) return job.error();
    return add_warning(std::move(*job), warning);
}

// Looks everything up again from the payload with the owner's context, since the model or the
// picture may have changed between the request and the run.
Result<Json> picture_run_job(JobContext& job) {
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Json payload = job_payload(job.job);
    auto model = get_doc(*owner, "models", text_arg(payload, "model"));
    if (!model) return model.error();
    auto architecture = load_model_architecture(*owner, *model);
    if (!architecture) return architecture.error();
    if (doc_str(*architecture, "name") != std::optional<std::string>("image_onnx"))
        return invalid("only a model of the kind image_onnx reads pictures");
    if (auto active = check_model_active(*model); !active) return active.error();
    if (doc_str(*model, "status") != std::optional<std::string>("ready")) return invalid("this model is not ready yet");

    // Stands in for missing params as a null value, so the readers below need no case of their own
    // for a model without any.
    static const Json kNoParams;
    const Json* params = model_params(*model);
    auto settings = read_picture_model_settings(params ? *params : kNoParams);
    if (!settings) return settings.error();

    PictureRun run;
    run.job = &job;
    run.owner = *owner;
    run.model = *model;
    run.payload = payload;
    // Overrides go in before the model is loaded and the chips are planned, because both work from
    // run.settings.
    run.settings = apply_run_overrides(std::move(*settings), payload);
    auto picture = resolve_model_picture(*owner, text_arg(payload, "picture"));
    if (!picture) return picture.error();
    run.picture = std::move(*picture);
    auto opened = open_model_picture(*owner, run.picture.file);
    if (!opened) return opened.error();
    run.opened = std::move(*opened);

    if (auto s = set_job_progress(job, 0.01, "Loading the model"); !s) return s.error();
    auto path = stored_file_path(*owner, settings_file_id(params ? *params : kNoParams).value_or(""));
    if (!path) return path.error();
    auto network = load_onnx_picture_model(*path, run.settings);
    if (!network) return network.error();
    run.network = std::move(*network);
    // Kept for the extra workers, each of which loads its own model from this path.
    run.network_path = *path;

    const PictureLevel& full = run.opened->levels.front();
    // No "bbox" gives an empty area, which means the whole picture; a malformed one ends the job
    // before anything is charged.
    auto area = read_area_arg(payload.is_object() && payload.contains("bbox") ? payload["bbox"] : Json());
    if (!area) return area.error();
    if (*area) {
        if (run.settings.task != PictureTask::detect)
            return invalid("an area can only be chosen for a model that finds objects (boxes). This model reads the "
                           "whole picture");
        auto window = bbox_to_window(*run.opened, **area);
        if (!window) return window.error();
        run.window = *window;
    } else {
        run.window = PixelWindow{0, 0, full.width, full.height};
    }

    // The grid covers the window only, so a small test area costs only its own chips. Its columns
    // and rows are the chip positions that the workers read.
    run.grid = plan_chips(run.window.column, run.window.row, run.window.width, run.window.height,
                          static_cast<std::uint32_t>(run.settings.input_size), run.settings.overlap);
    // Widened to 64 bits before multiplying. This count is checked against the limit, charged for
    // and reported in the result.
    const std::uint64_t chips = std::uint64_t(run.grid.columns.size()) * run.grid.rows.size();
    if (chips > kMaxPictureChips)
        return invalid("This picture needs " + std::to_string(chips) + " chips, more than the " +
                       std::to_string(kMaxPictureChips) + " allowed. Raise `input_size` or lower `overlap`.");
    auto reader = prepare_chip_reader(run.opened, run.settings);
    if (!reader) return reader.error();
    run.reader = std::move(*reader);
    run.labels = model_label_map(*owner, params ? *params : kNoParams);
    if (params) run.warning = gsd_mismatch_warning(*params, picture_pixel_size(*run.opened));
    // Only a class picture grows with the picture's pixels, so the other tasks skip the room
    // check.
    if (run.settings.task == PictureTask::segment)
        if (auto room = check_segment_room(owner->engine->config, *run.opened); !room) return room.error();

    auto result = run_picture_model(job, *owner, chips, model->id, run);
    if (!result) return result.error();
    return add_warning(std::move(*result), run.warning);
}

// The argument names here are the keys that the start step and the job read, so renaming one means
// changing those places as well.
Action infer_picture_action() {
    Action a = new_action("infer_picture", "Run on a picture", start_picture_run);
    a = action_help(std::move(a),
                    "Runs the model on a GeoTIFF picture (a file or a raster source) and saves boxes, areas or a label "
                    "as a new source. Returns the job, with a `warning` when the picture's pixel size is outside the "
                    "range the model was made for.");
    a = action_arg(std::move(a),
                   field_help(required(text_field("picture")), "The id of a stored GeoTIFF file or of a raster source"));
    a = action_arg(std::move(a),
                   field_help(text_field("output_name"), "A name for the new source. \"<model> on <picture>\" when empty"));
    a = action_arg(std::move(a), field_help(float_field("score_threshold"),
                                            "Manual models only: the least confidence to keep an answer, for this run"));
    a = action_arg(std::move(a),
                   field_help(float_field("iou_threshold"),
                              "Manual models only: boxes overlapping more than this count as one object, for this run"));
    return action_arg(std::move(a),
                      field_help(json_field("bbox"),
                                 "Run only on this area, [west, south, east, north] in degrees, to test the model in one "
                                 "place. Models that find objects (boxes) and pixel classifiers take it"));
}

JobKind infer_picture_job_kind() {
    JobKind k = new_job_kind("model.infer_picture", "Run a model on a picture", picture_run_job);
    k.help = "Cuts a GeoTIFF picture into overlapping chips, runs an ONNX model on each and saves the answers as map "
             "data.";
    // Besides the action's arguments the job needs "model", which picture_run_job reads from its
    // payload.
    k.args = {required(ref_field("model", "models")), required(text_field("picture")), text_field("output_name"),
              float_field("score_threshold"), float_field("iou_threshold"), json_field("bbox")};
    return job_kind_permission(std::move(k), "models:write");
}

}  // namespace vuo
