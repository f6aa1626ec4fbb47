/*
 * Turns the stored blocks of a report into content blocks that are ready to show, fetching the
 * data, maps and images they refer to. Each block has its placeholders filled in and is then
 * handed on by its type; the result is one content block per stored block, in the same order.
 * Trouble with one block becomes a note in its place, so the rest of the report still appears. The
 * context shared by the blocks carries the variables, the count of queries left and the acting
 * user. Without an acting user, queries, maps and images are replaced by notes, while headings,
 * texts and stored figures still resolve.
 */
#include "modules/reports/resolve.h"

#include <cmath>
#include <limits>

#include "kernel/accounts/user_actor.h"
#include "kernel/base64.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/numbers.h"
#include "kernel/registry/commands.h"
#include "kernel/text.h"
#include "modules/reports/map_svg.h"
#include "modules/reports/values.h"

namespace vuo {

namespace {

// Limits rows that come from a query; rows stored in the block itself are not cut.
constexpr std::size_t kMaxTableRows = 10000;
// Limits the labels of a chart fed by a query, and with them its values. Labels stored in the
// block are all kept.
constexpr std::size_t kMaxQueryLabels = 50;
constexpr std::uint64_t kMaxMapFeatures = 5000;
// 2 * 1024 * 1024 bytes, the 2 MB named in the message. An image of exactly this size is still
// shown.
constexpr std::uint64_t kMaxImageBytes = 2097152;
constexpr int kMaxMapSide = 100000;
const char* const kDefaultMapColour = "#2b8a3e";

// The pointer leads into the object and lasts no longer than it does. A key with a JSON null is
// found, not missing, so callers that treat null as absent test for it themselves.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Takes a value of any type in its text form, so a figure stored as a number can be shown. Ids and
// type names go through string_of, which accepts texts only.
std::string text_of(const Json* value) { return value ? value_text(*value) : std::string(); }

// The value when it is a text, else "".
std::string string_of(const Json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Adds the prefix itself. The text from run_block_query already has it, so that one goes to
// note_block directly.
ContentBlock unavailable(const std::string& reason) { return note_block("Not available: " + reason); }

// A title: a text that is not blank, kept whole.
std::optional<std::string> title_of(const Json& block) {
    const Json* title = member(block, "title");
    if (!title || !title->is_string() || is_blank(title->get_ref<const std::string&>())) return std::nullopt;
    return title->get<std::string>();
}

// A value that cannot be read as a number becomes 0 instead of being dropped, which keeps the
// later values of a series under their own labels.
double number_reading(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_number_text(trim_white(value.get_ref<const std::string&>()), false).value_or(0);
    return 0;
}

// A whole number: a JSON integer, or a float without a fraction.
std::optional<double> whole_value(const Json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    const double v = value->get<double>();
    if (!std::isfinite(v) || v != std::floor(v)) return std::nullopt;
    return v;
}

std::vector<std::string> texts_of_list(const Json* list) {
    std::vector<std::string> out;
    if (!list || !list->is_array()) return out;
    out.reserve(list->size());
    for (const Json& entry : *list) out.push_back(value_text(entry));
    return out;
}

// The value at the query's path in the result: the whole result when the path is missing or not a text.
const Json* at_path(const Json& result, const Json& query, const char* path_key) {
    const Json* path = member(query, path_key);
    if (!path || !path->is_string()) return &result;
    // The answer points into the result, so the QueryAnswer must outlive its use. Callers test for
    // null before looking at the type.
    return lookup_variable(result, path->get_ref<const std::string&>());
}

ContentBlock resolve_heading(const Json& block) {
    ContentBlock out;
    out.kind = ContentBlock::Kind::heading;
    out.text = text_of(member(block, "text"));
    // Levels are held to 1 to 3: 0 becomes 1 and 7 becomes 3. A missing or fractional level leaves
    // the default of ContentBlock.
    if (auto level = whole_value(member(block, "level"))) out.level = *level < 1 ? 1 : *level > 3 ? 3 : static_cast<int>(*level);
    return out;
}

// A table takes its rows either from a query or from the block; when a query is present and not
// null, the stored rows are not looked at.
ContentBlock resolve_table(BlockResolveContext& context, const Json& block) {
    ContentBlock out;
    out.kind = ContentBlock::Kind::table;
    out.caption = title_of(block);
    const Json* columns = member(block, "columns");
    if (const Json* query = member(block, "query"); query && !query->is_null()) {
        std::vector<std::string> fields;
        if (const Json* list = member(*query, "fields"); list && list->is_array())
            for (const Json& f : *list)
                if (f.is_string()) fields.push_back(f.get<std::string>());
        QueryAnswer answer = run_block_query(context, *query);
        if (!answer.result) return note_block(std::move(answer.unavailable));
        const Json* rows = at_path(*answer.result, *query, "rows_path");
        if (!rows || !rows->is_array()) return unavailable("the data has no list of rows.");
        out.rows = table_rows_from_objects(*rows, fields, kMaxTableRows);
        // The column names are used only if there is one for each field. With three names for four
        // fields the headings would stand over the wrong cells, so the field names head the table
        // instead.
        out.header = columns && columns->is_array() && columns->size() == fields.size() ? texts_of_list(columns) : fields;
        return out;
    }
    out.header = texts_of_list(columns);
    // value() throws on anything but an object. The block is one here, since its type could be
    // read from it.
    out.rows = table_rows_from_lists(block.value("rows", Json()));
    return out;
}

ContentBlock resolve_chart(BlockResolveContext& context, const Json& block) {
    ContentBlock out;
    out.kind = ContentBlock::Kind::chart;
    out.caption = title_of(block);
    const Json* kind = member(block, "kind");
    // A missing kind falls back to bar. Other texts pass through unchecked here.
    out.chart_kind = kind && kind->is_string() ? kind->get<std::string>() : "bar";
    if (const Json* query = member(block, "query"); query && !query->is_null()) {
        QueryAnswer answer = run_block_query(context, *query);
        if (!answer.result) return note_block(std::move(answer.unavailable));
        const Json* labels = at_path(*answer.result, *query, "labels_path");
        const Json* values = at_path(*answer.result, *query, "values_path");
        if (!labels || !labels->is_array() || !values || !values->is_array())
            return unavailable("the data has no list of labels and numbers.");
        // The labels decide the length: with three labels and two values the third value is 0, and
        // values beyond the last label are dropped.
        const std::size_t n = std::min(labels->size(), kMaxQueryLabels);
        out.labels.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.labels.push_back(value_text((*labels)[i]));
        // A query gives a single series, which is named after the chart's title, or Value when
        // there is none.
        ChartSeries series{out.caption.value_or("Value"), {}};
        series.values.reserve(n);
        for (std::size_t i = 0; i < n; ++i) series.values.push_back(i < values->size() ? number_reading((*values)[i]) : 0);
        out.series.push_back(std::move(series));
    } else {
        out.labels = texts_of_list(member(block, "labels"));
        if (const Json* series = member(block, "series")) out.series = read_chart_series(*series);
    }
    // Applies to both ways of filling the chart. A chart with labels but no series passes.
    if (out.labels.empty()) return unavailable("there is nothing to chart.");
    return out;
}

// Accepts only the form #rrggbb, in either letter case. A short form such as #fff is refused, and
// the map then keeps its default colour.
bool good_colour(const std::string& text) {
    if (text.size() != 7 || text[0] != '#') return false;
    for (std::size_t i = 1; i < 7; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Four finite numbers on the Earth, west before east and south before north.
std::optional<MapBox> box_of(const Json* bbox) {
    if (!bbox || !bbox->is_array() || bbox->size() != 4) return std::nullopt;
    double v[4];
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*bbox)[i].is_number()) return std::nullopt;
        v[i] = (*bbox)[i].get<double>();
        if (!std::isfinite(v[i])) return std::nullopt;
    }
    // The edges may touch -180, 180, -90 and 90, but the box needs some width and height. A box
    // across the date line, such as west 170 to east -170, fails on west before east and gives
    // nothing.
    if (!(v[0] >= -180 && v[2] <= 180 && v[1] >= -90 && v[3] <= 90 && v[0] < v[2] && v[1] < v[3])) return std::nullopt;
    return MapBox{v[0], v[1], v[2], v[3]};
}

// A side outside 1 to 100,000 is replaced by the fallback, not cut to the nearest limit: a width
// of 0 or 200,000 gives 640.
int side_of(const Json* value, int fallback) {
    auto v = whole_value(value);
    return v && *v >= 1 && *v <= kMaxMapSide ? static_cast<int>(*v) : fallback;
}

// Draws the features of a source, the outline of an area, or both; each is optional. If one is
// named but cannot be read, the whole map becomes a note rather than showing only a part.
ContentBlock resolve_map(BlockResolveContext& context, const Json& block) {
    if (!context.acting) return unavailable("maps are not shown on shared links.");
    const Context& acting = *context.acting;
    std::string colour = kDefaultMapColour, truncated;
    std::vector<Json> shapes;
    if (const std::string source_id = string_of(member(block, "source")); !source_id.empty()) {
        // The source is read as the acting user before its features are listed, and the listing
        // then uses the organisation and id of the document that came back.
        auto source = get_doc(acting, "sources", source_id);
        if (!source) return unavailable(source.error().message);
        if (const Json* style = member(source->data, "style"))
            if (const Json* c = member(*style, "color"); c && c->is_string() && good_colour(c->get_ref<const std::string&>()))
                colour = c->get<std::string>();
        auto features = list_features(*acting.engine, source->org.value_or(""), source->id, std::nullopt, kMaxMapFeatures, 0);
        if (!features) return unavailable(features.error().message);
        if (features->size() >= kMaxMapFeatures)
            truncated = " Only the first " + std::to_string(kMaxMapFeatures) + " features are drawn.";
        shapes.reserve(features->size());
        for (Document& feature : *features) {
            auto it = feature.data.find("geometry");
            // The geometry is moved out of the feature, which is not used again. Features without
            // one are left out and so do not count in the note under the map.
            if (it != feature.data.end() && !it->is_null()) shapes.push_back(std::move(*it));
        }
    }
    std::optional<Json> area;
    if (const std::string aoi_id = string_of(member(block, "aoi")); !aoi_id.empty()) {
        auto aoi = get_doc(acting, "aois", aoi_id);
        if (!aoi) return unavailable(aoi.error().message);
        if (const Json* geometry = member(aoi->data, "geometry"); geometry && !geometry->is_null()) area = *geometry;
    }
    // Holds pointers into shapes and area, so neither may change from here until the extent has
    // been computed.
    std::vector<const Json*> extent_of;
    extent_of.reserve(shapes.size() + 1);
    for (const Json& shape : shapes) extent_of.push_back(&shape);
    if (area) extent_of.push_back(&*area);
    const MapBox extent = map_extent(extent_of, box_of(member(block, "bbox")));

    ContentBlock out;
    out.kind = ContentBlock::Kind::map;
    out.caption = title_of(block);
    out.svg = draw_report_map(out.caption.value_or("Map"), shapes, area ? &*area : nullptr, extent, colour,
                              side_of(member(block, "width"), 640), side_of(member(block, "height"), 400));
    // The number is that of the shapes drawn from the source; the outline of the area is not
    // counted in it.
    out.note = std::to_string(shapes.size()) + " features shown. " + map_bounds_text(extent) + "." + truncated;
    return out;
}

// Pads to a multiple of four: one byte gives two characters and needs two equals signs, three
// bytes give four characters and need none.
std::string padded_base64(std::string_view bytes) {
    std::string text = base64_unpadded(bytes);
    while (text.size() % 4) text += '=';
    return text;
}

ContentBlock resolve_image(BlockResolveContext& context, const Json& block) {
    if (!context.acting) return unavailable("images are not shown on shared links.");
    const Context& acting = *context.acting;
    std::optional<std::string> caption;
    if (const Json* c = member(block, "caption"); c && c->is_string() && !c->get_ref<const std::string&>().empty())
        caption = c->get<std::string>();
    const std::string file_id = string_of(member(block, "file"));
    auto file = get_doc(acting, "files", file_id);
    if (!file) return unavailable(file.error().message);
    std::string type = string_of(member(file->data, "mime"));
    // When the recorded type is missing or not an image type, the file name decides instead.
    // Either way the result must be in the list below, so svg is refused.
    if (!(type.size() >= 6 && type.starts_with("image/"))) type = content_type_for(string_of(member(file->data, "name")));
    if (type != "image/png" && type != "image/jpeg" && type != "image/gif" && type != "image/webp")
        return unavailable("only png, jpeg, gif and webp images can be shown.");
    // Judged by the size on the file's record, before the bytes are read, so that a large file
    // need not be loaded just to be turned down.
    if (const Json* size = member(file->data, "size"); size && size->is_number() && size->get<double>() > kMaxImageBytes)
        return unavailable("the image is larger than 2 MB.");
    auto bytes = read_stored_file(acting, file_id);
    if (!bytes) return unavailable(bytes.error().message);
    ContentBlock out;
    out.kind = ContentBlock::Kind::image;
    out.caption = std::move(caption);
    // The image travels inside the content as a data URI, so showing it takes no separate request
    // for the file.
    out.src = "data:" + type + ";base64," + padded_base64(bytes->bytes);
    return out;
}

// Placeholders are filled before anything else is read, in a copy, so they also work in ids, query
// arguments and even the type. The stored block stays as it is.
ContentBlock resolve_block(BlockResolveContext& context, const Json& stored) {
    const Json block = fill_report_placeholders(stored, context.variables);
    const Json* type_value = member(block, "type");
    // A block that is not an object, or has no text as its type, gets an empty type and ends at
    // the note on the last line.
    const std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : "";
    if (type == "heading") return resolve_heading(block);
    if (type == "text") {
        ContentBlock out;
        out.kind = ContentBlock::Kind::text;
        out.markdown = text_of(member(block, "markdown"));
        return out;
    }
    if (type == "kpi") {
        ContentBlock out;
        out.kind = ContentBlock::Kind::kpi;
        out.label = text_of(member(block, "label"));
        out.value = text_of(member(block, "value"));
        out.unit = text_of(member(block, "unit"));
        return out;
    }
    if (type == "table") return resolve_table(context, block);
    if (type == "chart") return resolve_chart(context, block);
    if (type == "map") return resolve_map(context, block);
    if (type == "image") return resolve_image(context, block);
    if (type == "pagebreak") {
        ContentBlock out;
        out.kind = ContentBlock::Kind::pagebreak;
        return out;
    }
    return unavailable("this block type is not known.");
}

}  // namespace

ContentBlock note_block(std::string text) {
    ContentBlock out;
    out.kind = ContentBlock::Kind::note;
    out.text = std::move(text);
    return out;
}

// Blocks are resolved in order, which matters because they draw on one count of queries: when it
// runs out, it is the later blocks that go without.
std::vector<ContentBlock> resolve_report_blocks(BlockResolveContext& context, const Json& blocks) {
    std::vector<ContentBlock> out;
    if (!blocks.is_array()) return out;
    out.reserve(blocks.size());
    for (const Json& block : blocks) out.push_back(resolve_block(context, block));
    return out;
}

std::vector<ContentBlock> resolve_page_blocks(BlockResolveContext& context, const Document& page) {
    const Json* blocks = member(page.data, "blocks");
    if (!blocks) return {};
    return resolve_report_blocks(context, *blocks);
}

// Answers with either a result or a ready note text. The refusals come before the count is
// lowered, so an unknown or disallowed command does not use up one of the report's queries.
QueryAnswer run_block_query(BlockResolveContext& context, const Json& query) {
    auto refuse = [](const std::string& reason) { return QueryAnswer{std::nullopt, "Not available: " + reason}; };
    if (!context.acting) return refuse("data is not shown on shared links.");
    const Context& acting = *context.acting;
    const std::string name = string_of(member(query, "command"));
    const Command* command = acting.engine->registry.command(name);
    if (!command) return refuse("this data is not installed.");
    // A command must state a permission that ends in :read. One that states no permission at all
    // is refused too, as nothing then shows that it only reads.
    if (!command->permission || !command->permission->ends_with(":read"))
        return refuse("reports can only read data, and this query would change something.");
    if (context.queries_left == 0)
        return QueryAnswer{std::nullopt, "Not available: a report can run at most " + std::to_string(kMaxReportQueries) +
                                             " queries, so this one was skipped."};
    // Lowered before the command runs, so a query that fails counts as well. The test above keeps
    // this unsigned-style countdown from going below zero.
    --context.queries_left;
    const Json* args = member(query, "args");
    // Arguments that are missing, empty or not an object are all passed as an empty object.
    auto result = execute_command(acting, name, args && args->is_object() && !args->empty() ? *args : Json::object());
    if (!result) return refuse(result.error().message);
    return QueryAnswer{std::move(*result), ""};
}

// Builds the context of the report's creator. It gives nothing when the report has no creator, or
// when that user cannot be loaded, is not active or yields no actor; the caller must handle that
// case.
std::optional<Context> report_author_context(Engine& engine, const Document& report) {
    if (!report.created_by) return std::nullopt;
    auto user = load_doc(engine, "users", *report.created_by);
    if (!user || !*user) return std::nullopt;
    if (const Json* status = member((*user)->data, "status"); !status || *status != "active") return std::nullopt;
    auto actor = actor_for_user(engine, **user);
    if (!actor) return std::nullopt;
    // The context shares ownership of the engine, so the engine must already be held by a
    // shared_ptr; shared_from_this throws otherwise.
    return Context{std::move(*actor), engine.shared_from_this()};
}

// Each element gives a series, even if it is not an object: it then has an empty name and no
// values, and the series after it keep their positions.
std::vector<ChartSeries> read_chart_series(const Json& series) {
    std::vector<ChartSeries> out;
    if (!series.is_array()) return out;
    out.reserve(series.size());
    for (const Json& element : series) {
        ChartSeries one{text_of(member(element, "name")), {}};
        if (const Json* values = member(element, "values"); values && values->is_array()) {
            one.values.reserve(values->size());
            for (const Json& v : *values) one.values.push_back(number_reading(v));
        }
        out.push_back(std::move(one));
    }
    return out;
}

// A row that is not a list becomes an empty row instead of vanishing, so the rows below it keep
// their places.
std::vector<std::vector<std::string>> table_rows_from_lists(const Json& rows) {
    std::vector<std::vector<std::string>> out;
    if (!rows.is_array()) return out;
    out.reserve(rows.size());
    for (const Json& row : rows) out.push_back(row.is_array() ? texts_of_list(&row) : std::vector<std::string>{});
    return out;
}

// The keys set the order of the cells, and a missing key gives an empty cell. With the keys name
// and type, a row holding only a type gets an empty first cell, so the columns stay aligned.
std::vector<std::vector<std::string>> table_rows_from_objects(const Json& rows, const std::vector<std::string>& keys,
                                                              std::size_t max_rows) {
    std::vector<std::vector<std::string>> out;
    if (!rows.is_array()) return out;
    const std::size_t n = std::min(rows.size(), max_rows);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::string> cells;
        cells.reserve(keys.size());
        for (const std::string& key : keys) {
            const Json* cell = member(rows[i], key.c_str());
            cells.push_back(cell ? value_text(*cell) : std::string());
        }
        out.push_back(std::move(cells));
    }
    return out;
}

}  // namespace vuo
