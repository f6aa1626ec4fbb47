/*
 * Makes a new vector source from a stored one, as the job "geo.process". run_geo_process settles
 * the request, charges for it and refunds a failure. process_source creates the output document
 * first, because the rows need its id, and fill_source then moves the features across in pages.
 * shape_page reads and shapes a page on a helper thread while the page before it is being written.
 * Shaping works on the stored text where positions are enough and on parsed values through
 * process_geometry otherwise. Once the output document exists, a failure has to pass through the
 * clean-up in process_source.
 */
#include "modules/geo/process.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <iostream>
#include <limits>
#include <span>
#include <vector>

#include "kernel/billing/billing.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_parts.h"
#include "kernel/features/feature_store.h"
#include "kernel/features/geometry_text.h"
#include "kernel/features/stored_json.h"
#include "kernel/geom/geometry.h"
#include "kernel/geom/shape_text.h"
#include "kernel/geom/spatial.h"
#include "kernel/jobs/ahead.h"
#include "kernel/jobs/job_context.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "modules/geo/shapes.h"
#include "modules/register_modules.h"

namespace vuo {

namespace {

// Features read, shaped and written per round. Memory use follows it: while one page is written
// the next is already being built, so about two pages are held at once.
constexpr std::uint64_t kProcessPage = 1000;
// Shared by the text path and the value path, so a circle is asked for with the same number of
// segments whichever way its feature was read.
constexpr unsigned kCircleSegments = 32;

// The pointer goes into params and lives no longer than it does. Null stands for a missing key or
// for params that is not an object; a key holding JSON null gives a pointer to that null, which
// callers have to test for themselves.
const Json* param(const Json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// Takes a null pointer, so it can be wrapped straight around param. Integers are converted as
// well: 2 and 2.0 both give 2.0, while the text "2" gives nothing.
std::optional<double> finite_number(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    const double v = value->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::string source_name_or(const Document& source, const char* fallback) {
    auto name = doc_str(source, "name");
    return name ? *name : fallback;
}

}  // namespace

// Parameters are checked per operation, and the first one that fails ends the reading. Centroids
// and bounding boxes look at no parameters, so params may be anything for them, null included. A
// text that matches no branch, the empty text among them, is refused at the end.
Result<ProcessOperation> read_process_operation(const Context& ctx, const std::string& operation, const Json& params) {
    using Kind = ProcessOperation::Kind;
    ProcessOperation op;
    op.name = operation;
    if (operation == "centroids") {
        op.kind = Kind::centroids;
    } else if (operation == "bounding_boxes") {
        op.kind = Kind::bounding_boxes;
    } else if (operation == "simplify") {
        op.kind = Kind::simplify;
        auto tolerance = finite_number(param(params, "tolerance_km"));
        if (!tolerance || !(*tolerance >= 0))
            return invalid("simplify needs a tolerance of zero or more kilometres, such as {\"tolerance_km\": 0.5}");
        // Minus zero passes the test above because it equals zero; it is stored as plain 0.0 so
        // that later code sees no sign.
        op.km = *tolerance == 0 ? 0.0 : *tolerance;
    } else if (operation == "buffer" || operation == "circles") {
        op.kind = operation == "buffer" ? Kind::buffer : Kind::circles;
        auto radius = finite_number(param(params, "radius_km"));
        // Both ends are valid: 0.001 and 2000 pass, 0 and 2000.1 are refused. The shaping code
        // relies on this and does not check the radius again.
        if (!radius || !(*radius >= 0.001 && *radius <= 2000)) return invalid("the radius must be between 0.001 and 2,000 km");
        op.km = *radius;
    } else if (operation == "clip") {
        op.kind = Kind::clip;
        const Json* aoi = param(params, "aoi");
        // A text in aoi wins, and a geometry given beside it is ignored. An aoi of another type,
        // such as a number or null, is passed over and the geometry decides.
        if (aoi && aoi->is_string()) {
            auto area = get_doc(ctx, "aois", aoi->get<std::string>());
            if (!area) return area.error();
            auto geometry = area->data.find("geometry");
            if (geometry == area->data.end() || geometry->is_null()) return invalid("that area of interest has no shape");
            // Copied, since the area document ends with this block while the operation is used for
            // the whole job.
            op.area = *geometry;
        } else {
            const Json* geometry = param(params, "geometry");
            if (!geometry || geometry->is_null())
                return invalid("clip needs an area of interest, such as {\"aoi\": \"<area id>\"}, or a shape, such as "
                               "{\"geometry\": {...}}");
            auto shape = shape_arg(*geometry);
            if (!shape) return shape.error();
            op.area = std::move(*shape);
        }
    } else {
        return invalid("\"" + operation + "\" is not something this can do");
    }
    return op;
}

namespace {

struct PositionBox {
    double west = 0, south = 0, east = 0, north = 0;
};

std::optional<PositionBox> positions_box(std::span<const Position> positions) {
    // The box starts from the first position rather than from zeros, which would pull (0, 0) into
    // it. For (10, 5) and (12, 3) it becomes west 10, south 3, east 12, north 5. A single position
    // gives a box without width or height.
    if (positions.empty()) return std::nullopt;
    PositionBox box{positions[0].x, positions[0].y, positions[0].x, positions[0].y};
    for (const Position& p : positions) {
        box.west = std::min(box.west, p.x), box.east = std::max(box.east, p.x);
        box.south = std::min(box.south, p.y), box.north = std::max(box.north, p.y);
    }
    return box;
}

}  // namespace

// Works on parsed values: for whole documents, and for the texts that shape_stored_geometry cannot
// finish itself. An empty result is not an error; the caller leaves the feature out and it ends up
// in the skipped count.
std::optional<Json> process_geometry(const ProcessOperation& op, const Json& geometry) {
    using Kind = ProcessOperation::Kind;
    switch (op.kind) {
        case Kind::centroids: {
            auto centre = shape_centre(geometry);
            if (!centre) return std::nullopt;
            return Json{{"type", "Point"}, {"coordinates", Json::array({centre->x, centre->y})}};
        }
        case Kind::bounding_boxes: {
            auto box = positions_box(all_positions(geometry));
            if (!box) return std::nullopt;
            return bbox_polygon(box->west, box->south, box->east, box->north);
        }
        case Kind::simplify:
            return simplify_shape(geometry, op.km);
        case Kind::buffer:
            return buffer_shape(geometry, op.km, kCircleSegments);
        case Kind::circles: {
            auto centre = shape_centre(geometry);
            if (!centre) return std::nullopt;
            return circles_around(centre->x, centre->y, op.km, kCircleSegments);
        }
        case Kind::clip:
            // The test decides whether the feature stays. Its geometry is passed on whole, not
            // trimmed to the edge of the area.
            if (!shapes_intersect(geometry, op.area)) return std::nullopt;
            return geometry;
    }
    // Reached only if kind holds a value outside the enum, since each case above returns.
    return std::nullopt;
}

Result<std::string> process_output_name(const Json& payload, const Document& source, const ProcessOperation& op) {
    std::string name;
    auto given = payload.find("output_name");
    // An output_name that is not a text, or is nothing but white space, leaves the name empty and
    // so falls to the default below.
    if (given != payload.end() && given->is_string()) name = std::string(trim_white(given->get_ref<const std::string&>()));
    if (name.empty()) name = source_name_or(source, "source") + " - " + op.name;
    // The limit holds for the default name too and counts code points, not bytes. A source name of
    // 190 characters plus " - centroids", 12 more, makes 202 and is refused.
    if (code_point_length(name) > 200) return invalid("the output name is too long (max 200 characters)");
    return name;
}

namespace {

// Features first, then the document; a failure stops the clean-up and is only printed.
void remove_unfinished_source(const Context& owner, const std::string& org, const std::string& id) {
    // If the features cannot be deleted the document stays, so that those left behind still have a
    // source they belong to.
    auto features = delete_source_features(*owner.engine, org, id);
    if (!features) {
        std::cerr << "could not remove an unfinished source: " << features.error().message << "\n";
        return;
    }
    if (auto removed = delete_doc(as_system(owner), "sources", id); !removed)
        std::cerr << "could not remove an unfinished source: " << removed.error().message << "\n";
}

// Centres, boxes and circles need only a geometry's positions: those read them from the stored text and write
// the new shape as text, instead of building both as values. The others read whole features.
bool needs_positions_only(const ProcessOperation& op) {
    using Kind = ProcessOperation::Kind;
    // Decides which reader shape_page uses. An operation added here also needs its own case in
    // shape_stored_geometry; without one, its geometries are parsed into values after all.
    return op.kind == Kind::centroids || op.kind == Kind::bounding_boxes || op.kind == Kind::circles ||
           op.kind == Kind::buffer;
}

// The new shape of a stored geometry given as its text, for an operation that needs only its positions; a text
// read_text_shape does not take goes through the geometry's value.
Result<bool> shape_stored_geometry(const ProcessOperation& op, const std::string& text, NewFeature& out) {
    using Kind = ProcessOperation::Kind;
    // True means that out holds the new shape, false that the feature gives none, and an error
    // that the stored text could not be read. Only the error stops the job.
    if (auto shape = read_text_shape(text)) {
        switch (op.kind) {
            case Kind::centroids:
                if (auto centre = shape_centre(*shape)) {
                    out.written_geometry = point_geometry(centre->x, centre->y);
                    return true;
                }
                return false;
            case Kind::bounding_boxes:
                if (auto box = positions_box(all_positions(*shape))) {
                    out.written_geometry = box_geometry(box->west, box->south, box->east, box->north);
                    return true;
                }
                return false;
            case Kind::circles:
                if (auto centre = shape_centre(*shape)) {
                    out.written_geometry = polygon_geometry({circle_ring(centre->x, centre->y, op.km, kCircleSegments)});
                    return true;
                }
                return false;
            case Kind::buffer:
                if (shape->type == TextShape::Type::point) {
                    const Position& p = shape->positions[0];
                    out.written_geometry = polygon_geometry({circle_ring(p.x, p.y, op.km, kCircleSegments)});
                    return true;
                }
                // Lines and areas give no buffer and are skipped. A multi-point leaves the switch,
                // is parsed below and goes to process_geometry.
                if (shape->type != TextShape::Type::multi_point) return false;
                break;  // a MultiPolygon of circles, made as a value
            default:
                break;
        }
    }
    auto geometry = parse_stored_json(text);
    if (!geometry) return internal_error("a stored feature's geometry could not be read");
    // process_geometry expects a geometry that is not null, so a stored null is sorted out here as
    // a feature without output.
    if (geometry->is_null()) return false;
    auto shape = process_geometry(op, *geometry);
    if (!shape) return false;
    // Shapes made as values go into geometry, those written as text into written_geometry; a
    // feature gets one of the two.
    out.geometry = std::move(*shape);
    return true;
}

// A stored member given as its text, read as the whole feature's value would hold it.
Result<std::optional<Json>> member_value(const std::optional<std::string>& text) {
    // An absent member is an empty optional, a stored null is a value holding null, and text that
    // does not parse is an error. The type tests in processed_feature treat the first two alike.
    if (!text) return std::optional<Json>();
    auto value = parse_stored_json(*text);
    if (!value) return internal_error("a stored feature could not be read");
    return value;
}

// The output feature of one input feature, or none when its geometry gives no shape. The input's fid and label
// when they are texts, its properties when they are an object ({} otherwise), and the new shape.
Result<std::optional<NewFeature>> processed_feature(const ProcessOperation& op, const FeatureTexts& input) {
    if (!input.geometry) return std::optional<NewFeature>();
    NewFeature out;
    // The shape comes first: a feature that gives none is dropped before its other members are
    // parsed. That saves the work, and a damaged label on such a feature cannot fail the job.
    auto shaped = shape_stored_geometry(op, *input.geometry, out);
    if (!shaped) return shaped.error();
    if (!*shaped) return std::optional<NewFeature>();
    auto fid = member_value(input.fid);
    if (!fid) return fid.error();
    // A member of the wrong type is passed over without an error: a fid stored as the number 7
    // leaves out.fid as it was.
    if (*fid && (*fid)->is_string()) out.fid = std::move((*fid)->get_ref<std::string&>());
    auto label = member_value(input.label);
    if (!label) return label.error();
    if (*label && (*label)->is_string()) out.label = std::move((*label)->get_ref<std::string&>());
    auto properties = member_value(input.properties);
    if (!properties) return properties.error();
    if (*properties && (*properties)->is_object()) out.properties = std::move(**properties);
    return std::optional<NewFeature>(std::move(out));
}

// processed_feature for a whole stored feature; its properties are moved out of the page, which is dropped once
// written.
std::optional<NewFeature> processed_document(const ProcessOperation& op, Document& input) {
    auto g = input.data.find("geometry");
    if (g == input.data.end() || g->is_null()) return std::nullopt;
    auto shape = process_geometry(op, *g);
    if (!shape) return std::nullopt;
    NewFeature out;
    out.fid = doc_str(input, "fid");
    out.label = doc_str(input, "label");
    out.geometry = std::move(*shape);
    // Only the properties are moved away; shape_page still takes seq and id from the last document
    // of the page after this.
    if (auto it = input.data.find("properties"); it != input.data.end() && it->is_object())
        out.properties = std::move(*it);  // {} unless the input's were an object
    return out;
}

// Where the shaped features of a page go: the output source and the sensitivity it was made with.
struct PageTarget {
    std::string source;
    std::int64_t sensitivity = 0;
};

// One page of the input, read and shaped: the features to write, ready for the store, and where the next page
// starts.
struct ShapedPage {
    // Its count may be lower than read; the difference is the number of features skipped on this
    // page.
    FeatureBatch rows;
    // Includes features that gave no output. Zero tells fill_source that the input is finished.
    std::size_t read = 0;
    // The last feature read, whether or not it was kept; empty for an empty page.
    std::optional<FeatureCursor> last;
};

Result<ShapedPage> shape_page(Engine& engine, const std::string& source_org, const std::string& source_id,
                              const std::optional<FeatureCursor>& after, const ProcessOperation& op,
                              const PageTarget& target) {
    // A cursor instead of a growing offset: each page costs the same at the end of a large source.
    ShapedPage out;
    std::vector<NewFeature> rows;
    if (needs_positions_only(op)) {
        // Only the members an output feature takes, as their stored text.
        auto page = list_feature_texts_after(engine, source_org, source_id, after, kProcessPage, true);
        if (!page) return page.error();
        out.read = page->size();
        rows.reserve(page->size());
        for (const FeatureTexts& feature : *page) {
            auto row = processed_feature(op, feature);
            // One unreadable feature fails the whole page, and with it the job. A feature without
            // a shape is merely left out.
            if (!row) return row.error();
            if (*row) rows.push_back(std::move(**row));
        }
        // Taken from the last feature read, not the last one kept. Otherwise a page on which
        // nothing gave a shape would have no cursor, and the next read would start again at the
        // beginning.
        if (!page->empty()) out.last = FeatureCursor{page->back().seq, page->back().id};
    } else {
        auto page = list_features_after(engine, source_org, source_id, std::nullopt, after, kProcessPage);
        if (!page) return page.error();
        out.read = page->size();
        for (Document& doc : *page)
            if (auto row = processed_document(op, doc)) rows.push_back(std::move(*row));
        if (!page->empty()) out.last = FeatureCursor{doc_int(page->back(), "seq").value_or(0), page->back().id};
    }
    // Done here rather than in fill_source, so that preparing the rows also overlaps with writing
    // the page before.
    out.rows = prepare_feature_batch(target.source, target.sensitivity, rows);
    return out;
}

// Reading and shaping the next page runs on a helper thread while this one is written: the reads use their
// own connection, and each half alone would leave the other waiting. Without a thread it runs when asked.
std::future<Result<ShapedPage>> shape_page_ahead(Engine& engine, const std::string& source_org,
                                                 const std::string& source_id, std::optional<FeatureCursor> after,
                                                 const ProcessOperation& op, const PageTarget& target) {
    // The cursor is moved into the lambda because it is a local of this function, which returns
    // before the page is done. The rest is captured by reference and belongs to the caller, who
    // must keep it alive until the future has finished.
    return run_ahead(
        [&engine, &source_org, &source_id, after = std::move(after), &op, &target]() -> Result<ShapedPage> {
            return shape_page(engine, source_org, source_id, after, op, target);
        },
        "could not read a page of the source");
}

// The pages of the input in seq order, written in that order; a page is read while the one before is written.
Result<Json> fill_source(const JobContext& job, const Context& owner, const std::string& source_org,
                         const std::string& source_id, const std::string& out_org, const PageTarget& out,
                         const ProcessOperation& op, std::int64_t count) {
    // The insert below is given this user, so a context without one is turned away before a page
    // is started.
    if (!owner.actor.user_id) return unauthorized("sign in first");
    Engine& engine = *owner.engine;
    // At least one, so the division for the progress stays defined when the count is zero.
    const double total = count < 1 ? 1.0 : double(count);
    std::uint64_t read = 0, processed = 0, skipped = 0;
    // Every return below waits for the page being read: the helper uses what this call holds.
    auto ahead = shape_page_ahead(engine, source_org, source_id, std::nullopt, op, out);
    for (;;) {
        auto page = ahead.get();
        if (!page) return page.error();
        // An empty page ends the loop, a short one does not. A source of 2,500 features takes four
        // reads: 1,000, 1,000, 500 and 0.
        if (page->read == 0) break;
        // Started before the insert, so that reading and writing overlap. The old future was used
        // up by get(), so replacing it waits for nothing. The rows written below go to the output
        // source and do not turn up in these reads.
        ahead = shape_page_ahead(engine, source_org, source_id, page->last, op, out);
        if (page->rows.count > 0) {
            auto stored = insert_feature_batch(engine, out_org, owner.actor.user_id, page->rows);
            if (!stored) return stored.error();
        }
        read += page->read;
        // Progress follows the features read, not those written, so it moves on even when many are
        // skipped: after the first page of 2,500 it is 0.4. If it cannot be stored, the filling
        // stops with that error.
        if (auto s = set_job_progress(job, double(read) / total,
                                      "Processed " + std::to_string(read) + " of " + std::to_string(count) + " features");
            !s)
            return s.error();
        processed += page->rows.count;
        skipped += page->read - page->rows.count;
    }
    return Json{{"source", out.source}, {"processed", processed}, {"skipped", skipped}};
}

}  // namespace

Result<Json> process_source(const JobContext& job, const Context& owner, const Document& source,
                            const std::string& source_org, const ProcessOperation& op, const std::string& name,
                            std::int64_t count) {
    Json body{{"name", name},
              {"kind", "vector"},
              {"status", "ready"},
              {"description", "Made from \"" + source_name_or(source, "a source") + "\"."}};
    // A copy is as secret as what it copies: its features take the source's level from the store.
    if (auto level = doc_int(source, "sensitivity"); level && *level > 0) body["sensitivity"] = *level;
    // A refusal up to here leaves nothing behind. From the next step on the document exists.
    auto created = create_doc(owner, "sources", std::move(body));
    if (!created) return created.error();
    // Features belong to the organisation of their source, whoever's source was read.
    const std::string out_org = created->org.value_or(source_org);
    const PageTarget out{created->id, source_sensitivity(created->data)};
    auto filled = fill_source(job, owner, source_org, source.id, out_org, out, op, count);
    // The caller gets the error that stopped the filling, even when the clean-up fails as well.
    if (!filled) remove_unfinished_source(owner, out_org, created->id);
    return filled;
}

// The order decides what is paid for: source, operation, name and permission are settled and the
// features counted before the charge, and a failure of the processing after it is refunded. Source
// and area are read in the context of the job's owner.
Result<Json> run_geo_process(JobContext& job) {
    static const Json empty = Json::object();
    auto stored_payload = job.job.data.find("payload");
    // A missing payload, or one that is not an object, is read as an empty object, so the checks
    // below answer with their own messages. Both sides of the choice are existing objects, so
    // nothing is copied.
    const Json& payload =
        stored_payload != job.job.data.end() && stored_payload->is_object() ? *stored_payload : empty;
    auto owner = job_owner_context(job);
    if (!owner) return owner.error();
    const Context& ctx = *owner;
    auto text = [&](const char* key) {
        auto it = payload.find(key);
        return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto source = get_doc(ctx, "sources", text("source"));
    if (!source) return source.error();
    // Features are counted and listed by organisation and source, so a source without an
    // organisation cannot be processed.
    if (!source->org || source->org->empty()) return invalid("this source does not belong to an organization");
    const std::string source_org = *source->org;
    auto params = payload.find("params");
    // Missing params become null, in which param finds no keys: centroids still run, while buffer
    // asks for a radius.
    auto op = read_process_operation(ctx, text("operation"), params != payload.end() ? *params : Json(nullptr));
    if (!op) return op.error();
    auto name = process_output_name(payload, *source, *op);
    if (!name) return name.error();
    if (auto allowed = require_permission(ctx, "sources:write"); !allowed) return allowed.error();
    auto count = count_features(*ctx.engine, source_org, source->id, std::nullopt);
    if (!count) return count.error();
    // Priced per thousand features, fractions included: 2,500 features are 2.5 units. Features
    // that turn out to give no shape are part of the count.
    auto price = charge_credits(ctx, "geo.process", double(*count) / 1000.0, "Vector processing", job.job.id);
    if (!price) return price.error();
    auto result = process_source(job, ctx, *source, source_org, *op, *name, *count);
    if (!result) {
        // A refund that fails is only printed, so it does not hide the error that stopped the
        // processing.
        if (auto refunded = refund_credits(ctx, *price, "Vector processing did not finish", job.job.id); !refunded)
            std::cerr << "could not refund vector processing: " << refunded.error().message << "\n";
    }
    return result;
}

// The operation names offered here have to match the texts read_process_operation compares. A name
// added only here is refused when the job runs. The job kind carries geo:write, and
// run_geo_process asks for sources:write on top.
void register_geo_process(Registry& reg) {
    JobKind kind = job_kind_permission(new_job_kind("geo.process", "Process a source", run_geo_process), "geo:write");
    kind.help =
        "Makes a new source from an existing one: centroids, boxes, simpler shapes, circles or a cut-out. The original "
        "stays as it is.";
    kind.args = {
        required(field_help(enum_field("operation", {"centroids", "bounding_boxes", "simplify", "buffer", "circles", "clip"}),
                            "What to do with every shape")),
        required(field_help(ref_field("source", "sources"), "The source to read")),
        field_help(text_field("output_name"), "Name of the new source"),
        field_help(json_field("params"),
                   "simplify: {tolerance_km}. buffer: {radius_km}, points only. circles: {radius_km}, a circle around "
                   "the centre of every shape (points, areas or lines). clip: {aoi} (an area id) or {geometry}"),
    };
    add_job_kind(reg, kind);
}

}  // namespace vuo
