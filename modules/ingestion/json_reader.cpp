// JSON lists of objects and GeoJSON, read through the JSON library's event interface: only the list
// element or GeoJSON item being read is ever built, and nesting is counted here, without recursion.
#include <map>
#include <optional>

#include "kernel/validate/json_depth.h"
#include "modules/ingestion/geojson_rows.h"
#include "modules/ingestion/json_input.h"
#include "modules/ingestion/json_tree.h"
#include "modules/ingestion/table_passes.h"

namespace vuo {

namespace {

Error not_json_error() { return invalid("The file is not valid JSON. Check that it is complete and try again."); }
Error not_list_error() { return invalid("A JSON file must hold a list of objects, or GeoJSON."); }

// One item (a list element, a feature of a collection, or the whole file) as it was read.
struct Item {
    Json value;
    std::optional<std::string> too_large;  // the first number in it that no 64-bit float holds
    // Taken from the input's offset, which moves a piece at a time, so it may lie somewhat past
    // the item's last byte but not before it.
    std::uint64_t end_offset = 0;
};

// Why a pass stopped early without an error of the file.
enum class Stop : std::uint8_t { none, error, top_is_object, first_is_feature, need_type };

// What the file holds at its top level.
struct TopLevel {
    // The kind stays none until the first value arrives; a bare value at the top counts as scalar.
    enum class Kind : std::uint8_t { none, array, object, scalar } kind = Kind::none;
    std::optional<std::string> type;  // a top-level object's text "type"
};

using ItemFn = std::function<bool(Item&)>;  // false stops the pass (the callback set the error)

// The library calls the handlers in file order, and a handler that returns false ends the parse.
// Values pass through scalar, enter and leave, which keep depth_ and write into the tree dom_
// points to: the top object's, the current item's, or none. When an item closes, finish_item hands
// it to the callback before the next one is read, so one item at a time is held.
class ItemReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    enum class Mode : std::uint8_t {
        list,     // a top-level list only: each element is an item
        geojson,  // a list's elements, a collection's features as they come, or the whole top object
        skim,     // nothing built: only the top level's kind and "type"
    };

    ItemReader(JsonInput& input, Mode mode, ItemFn on_item) : input_(input), mode_(mode), on_item_(std::move(on_item)) {}
    // The "type" of the top object, learnt by a skim: the features are streamed only for a collection.
    void known_type(std::optional<std::string> type) {
        // Set even when the skim found no type: the reader then knows that asking again is
        // useless, and builds "features" as a plain member instead of stopping with need_type.
        told_type_ = true;
        top_.type = std::move(type);
    }

    // With Stop::error, run_pass returns the error below. The other stops are no errors: run_pass
    // returns success and the caller must look at this field.
    Stop stop = Stop::none;
    std::optional<Error> error;
    TopLevel top() const { return top_; }
    // The top object as built (geojson mode), its streamed features left out.
    Json& top_object() { return top_value_; }
    // Stays true after the list has ended, which is how a second "features" member is told from
    // the first.
    bool top_features_streamed() const { return streamed_; }
    const std::optional<std::string>& top_too_large() const { return top_large_; }
    // The items' "properties" are not built (the pass needs no more of them); they still refuse an item
    // holding a number too large to store.
    bool skip_properties = false;

    bool null() { return scalar(Json()); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
    bool binary(binary_t&) { return fail_not_json(); }
    bool string(string_t& v) {
        // Must count names and values alike, before any early return, to stay in step with the
        // input's own count. For {"a":1.5} the input counts "a" as text 1 and queues 1.5 for text
        // 2, so the second text event here becomes the number 1.5.
        ++texts_;
        auto& replaced = input_.replaced();
        if (!replaced.empty() && replaced.front().text_number == texts_) {
            JsonInput::Replaced r = std::move(replaced.front());
            replaced.pop_front();
            if (r.value) return scalar(Json(*r.value));
            // Noted before scalar looks at skipping_, so a number inside skipped properties still
            // refuses its item. The null that follows keeps the list or object in shape until
            // then.
            note_too_large(r.written);
            return scalar(Json());
        }
        // The text is copied here because the next line moves it away. With repeated "type"
        // members the last text one counts, unless a skim has already told the type.
        if (depth_ == 1 && top_.kind == TopLevel::Kind::object && last_key_ == "type" && !told_type_) top_.type = v;
        return scalar(Json(std::move(v)));
    }
    bool key(string_t& v) {
        ++texts_;
        auto& replaced = input_.replaced();
        // A placeholder in the place of a name means the file had a bare number there, as in {1.5:
        // 2}. Accepting it would turn broken JSON into valid JSON.
        if (!replaced.empty() && replaced.front().text_number == texts_) return fail_not_json();
        if (skipping_) return true;
        if (depth_ == 1) {
            last_key_ = v;
            // A collection's features are streamed; they are never part of the top object. A second
            // member of that name is built into the top object and never read as features.
            if (v == "features" && dom_ && capture_depth_ == 1 && mode_ == Mode::geojson && !streamed_) {
                // The name is held back from the tree until its value begins: a list may be
                // streamed, while anything else gets the name first through forward_pending_key.
                pending_features_key_ = true;
                return true;
            }
        }
        // The depth test limits this to a direct member of the item; a "properties" nested deeper
        // is built as usual. The name is not written to the tree, so the built item has no such
        // member at all.
        if (skip_properties && dom_ == &item_tree_ && item_level_ && depth_ == capture_depth_ && v == "properties") {
            skipping_ = true;
            skip_at_ = depth_;
            return true;
        }
        if (dom_) dom_->key(std::move(v));
        return true;
    }
    bool start_object(std::size_t) { return enter(true); }
    bool start_array(std::size_t) { return enter(false); }
    bool end_object() { return leave(true); }
    bool end_array() { return leave(false); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // A reason already set by a handler is kept; just a refusal by the library itself becomes
        // the general error.
        if (stop == Stop::none) fail_not_json();
        return false;
    }

private:
    bool fail_not_json() {
        stop = Stop::error;
        error = not_json_error();
        return false;
    }

    void note_too_large(const std::string& written) {
        // While the top object's own tree is being built, the number belongs to the file as a
        // whole, which may turn out to be the one item.
        if (dom_ && capture_depth_ == 1 && !item_level_) {
            if (!top_large_) top_large_ = written;
        } else if (!item_.too_large && (dom_ || at_item_level())) {
            // Otherwise it belongs to the current item, either inside its tree or as a bare
            // element of the list. The first such number is the one reported.
            item_.too_large = written;
        }
    }

    // Items lie in a top-level list, or in the features list of a collection being streamed.
    bool at_item_level() const {
        // Elements of a top-level list sit at depth 1. In a collection the object is depth 1 and
        // its features list depth 2.
        if (top_.kind == TopLevel::Kind::array) return depth_ == 1;
        return in_features_ && depth_ == 2;
    }

    // Must run before the value goes to the tree, since the tree needs the name ahead of its
    // value.
    void forward_pending_key() {
        if (!pending_features_key_) return;
        pending_features_key_ = false;
        dom_->key("features");
    }

    bool scalar(Json v) {
        if (depth_ == 0) {
            top_.kind = TopLevel::Kind::scalar;
            return true;
        }
        // A scalar at the skipped member's own depth is the whole skipped value, as in
        // "properties": null, and ends the skip. Deeper ones are dropped and the skip goes on.
        if (skipping_) {
            if (depth_ == skip_at_) skipping_ = false;
            return true;
        }
        forward_pending_key();
        if (dom_) {
            dom_->value(std::move(v));
            return true;
        }
        // A bare element such as the 1 in [1, {}] is an item too: it has to be counted, so that
        // later items keep their numbers, and the callback refuses it.
        if (at_item_level() && mode_ != Mode::skim) {
            item_.value = std::move(v);
            return finish_item();
        }
        return true;
    }

    bool enter(bool object) {
        // Checked before counting, so exactly kMaxJsonDepth levels pass and the next one is
        // refused. Skipped values are counted as well and get no way around the limit.
        if (depth_ >= kMaxJsonDepth) {
            stop = Stop::error;
            error = json_too_deep_error();
            return false;
        }
        ++depth_;
        if (skipping_) return true;
        if (depth_ == 1) {
            top_.kind = object ? TopLevel::Kind::object : TopLevel::Kind::array;
            if (mode_ == Mode::list && object) {
                stop = Stop::top_is_object;
                return false;
            }
            // The whole top object is captured in case it is itself the item. A top-level list is
            // not built; its elements are captured one by one further down.
            if (mode_ == Mode::geojson && object) {
                top_value_ = Json();
                top_tree_.begin(top_value_);
                top_tree_.start(true);
                dom_ = &top_tree_;
                capture_depth_ = 1;
                item_level_ = false;
            }
            return true;
        }
        if (pending_features_key_) {
            // A collection known as one streams its features; otherwise its type must be learnt first.
            if (!object && told_type_ == false && !top_.type) {
                stop = Stop::need_type;
                return false;
            }
            // From here the list's elements become items and the top tree gets neither the name
            // nor the list, so a large collection is never held whole.
            if (!object && top_.type && *top_.type == "FeatureCollection") {
                pending_features_key_ = false;
                in_features_ = true;
                features_depth_ = depth_;
                streamed_ = true;
                dom_ = nullptr;  // the top object waits, unchanged, until the list ends
                return true;
            }
            forward_pending_key();
        }
        if (dom_) {
            dom_->start(object);
            return true;
        }
        if (mode_ == Mode::skim) return true;
        // An item that is a list or an object.
        std::size_t item_depth = top_.kind == TopLevel::Kind::array ? 2 : 3;
        // In [{...}] the item opens at depth 2; in {"features":[{...}]} at depth 3. Deeper levels
        // don't reach this point, because dom_ is set by then and takes them.
        if (depth_ == item_depth && (top_.kind == TopLevel::Kind::array || in_features_)) {
            item_.value = Json();
            item_tree_.begin(item_.value);
            item_tree_.start(object);
            dom_ = &item_tree_;
            capture_depth_ = depth_;
            item_level_ = true;
        }
        return true;
    }

    bool leave(bool) {
        if (skipping_) {
            // With skip_at_ 3, the skipped object opened depth 4, so the bracket that closes depth
            // 4 ends the skip. Brackets nested deeper just lower the count.
            if (depth_ == skip_at_ + 1) skipping_ = false;
            --depth_;
            return true;
        }
        // The end of the features list itself: an open item would have dom_ set. The top tree
        // takes over again so that members after the list are still added to it.
        if (in_features_ && !dom_ && depth_ == features_depth_) {
            in_features_ = false;
            dom_ = &top_tree_;
            capture_depth_ = 1;
            item_level_ = false;
            --depth_;
            return true;
        }
        if (dom_) dom_->end();
        // Worked out before depth_ is lowered, as capture_depth_ is the depth inside the captured
        // value.
        bool closing_capture = dom_ && depth_ == capture_depth_;
        --depth_;
        if (closing_capture) {
            dom_ = nullptr;
            // The top object's tree just stays in top_value_ for the caller; an item goes to the
            // callback at once.
            if (item_level_) return finish_item();
        }
        return true;
    }

    bool finish_item() {
        item_.end_offset = input_.offset();
        bool go_on = on_item_(item_);
        // The callback may have moved the value out, and a too_large left behind would refuse the
        // next item.
        item_ = Item{};
        // A callback may set its own stop, such as first_is_feature, and that one must survive.
        if (!go_on && stop == Stop::none) stop = Stop::error;
        return go_on;
    }

    JsonInput& input_;
    Mode mode_;
    ItemFn on_item_;
    TopLevel top_;
    bool told_type_ = false;
    std::size_t depth_ = 0;
    std::uint64_t texts_ = 0;
    std::string last_key_;
    JsonTree top_tree_, item_tree_;
    JsonTree* dom_ = nullptr;  // the tree being built, if any
    bool skipping_ = false;
    std::size_t skip_at_ = 0;  // the depth of the member whose value is skipped
    // The depth at which the tree in dom_ was begun: 1 for the top object, 2 or 3 for an item.
    std::size_t capture_depth_ = 0;
    // Tells which tree dom_ points to: true for an item's, false for the top object's.
    bool item_level_ = false;
    bool pending_features_key_ = false;
    bool in_features_ = false;
    std::size_t features_depth_ = 0;
    bool streamed_ = false;
    Item item_;
    Json top_value_;
    std::optional<std::string> top_large_;
};

// One pass of the reader; the pass's own stop or error, else the library's verdict.
Result<void> run_pass(ItemReader& reader, JsonInput& input) {
    bool parsed = sax_parse_input(input, reader);
    // Looked at first because a failed source looks to the library like a file that ends early;
    // the read error would otherwise be hidden behind "not valid JSON".
    if (input.failure()) return *input.failure();
    if (reader.stop == Stop::error) return reader.error ? *reader.error : not_json_error();
    if (reader.stop != Stop::none) return {};
    if (!parsed) return not_json_error();
    // Reports the final progress, and can still end the pass with an error from that report.
    return input.finish();
}

std::string too_large_message(const std::string& written) {
    return "the number " + written + " is too large to store";
}

bool is_feature(const Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("type");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == "Feature";
}

// ---- GeoJSON ----

struct GeoJsonPass {
    std::int64_t items = 0;
    RowErrors errors;
    std::vector<Json> first_properties;  // of the first 1000 accepted rows, for the profiles
    bool keep_properties = false;
    Batcher* batcher = nullptr;
    std::optional<Error> error;

    // A scan holding its profile rows needs no more properties: they refuse no item.
    bool needs_properties() const { return batcher || (keep_properties && first_properties.size() < kProfileRows); }

    bool take(Item& item) {
        // Tested before counting, so a file with exactly kMaxTableRows items passes.
        if (items >= kMaxTableRows) {
            error = rows_limit_error();
            return false;
        }
        ++items;
        // Comes before the conversion, since the number now stands as null in the value, or is
        // missing with the skipped properties, and the item could be accepted with it lost.
        if (item.too_large) {
            errors.record(items, too_large_message(*item.too_large));
            return true;
        }
        NewFeature row;
        std::string refusal;
        auto one = geojson_item_row(std::move(item.value), row, refusal);
        // An Error ends the whole read, while a false result refuses just this item and the pass
        // goes on.
        if (!one) {
            error = one.error();
            return false;
        }
        if (!*one) {
            errors.record(items, std::move(refusal));
            return true;
        }
        // Copied before the row is moved into the batcher below.
        if (keep_properties && first_properties.size() < kProfileRows) first_properties.push_back(row.properties);
        if (batcher) {
            auto r = batcher->add(std::move(row), item.end_offset);
            if (!r) {
                error = r.error();
                return false;
            }
        }
        return true;
    }
};

// Runs the GeoJSON reading of one pass: a list, a collection's features, or one object as the only item.
// `json_file`: the file was given as plain JSON, whose refusals of the top level differ.
Result<void> geojson_pass(ByteSource& source, bool json_file, GeoJsonPass& pass, const ReadProgress& progress) {
    // The outer optional says whether a skim has run, the inner one whether it found a type.
    std::optional<std::optional<std::string>> told;
    // A second attempt is made just when the first stopped with need_type. It starts with a told
    // type, so it cannot stop for that reason again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto r = source.rewind(); !r) return r.error();
        pass.items = 0;
        JsonInput input(source, progress, pass.items);
        ItemReader reader(input, ItemReader::Mode::geojson, [&](Item& item) {
            if (pass.take(item)) {
                // Decided between items: once the profile rows are full, skipping starts with the
                // next item and the one just taken is unaffected.
                reader.skip_properties = !pass.needs_properties();
                return true;
            }
            reader.error = pass.error;
            return false;
        });
        if (told) reader.known_type(*told);
        auto r = run_pass(reader, input);
        if (!r) return r.error();
        if (reader.stop == Stop::need_type) {
            // The features came before the "type": learn it, then read again.
            if (auto rw = source.rewind(); !rw) return rw.error();
            // The skim takes no items, so its progress reports show zero rows.
            std::int64_t none = 0;
            JsonInput skim_input(source, progress, none);
            ItemReader skim(skim_input, ItemReader::Mode::skim, [](Item&) { return true; });
            if (auto rs = run_pass(skim, skim_input); !rs) return rs.error();
            told = skim.top().type;
            // The second attempt reads from the first byte again, so nothing gathered before may
            // remain or it would count twice.
            pass.errors = RowErrors{};
            pass.first_properties.clear();
            continue;
        }
        auto top = reader.top();
        if (top.kind == TopLevel::Kind::array) return {};
        if (top.kind != TopLevel::Kind::object || !top.type)
            return json_file ? not_list_error() : invalid("This file is not GeoJSON.");
        if (*top.type == "FeatureCollection") {
            // An empty list still counts as streamed and is accepted with no items; a collection
            // without the member, or with something other than a list in it, is refused.
            if (!reader.top_features_streamed()) {
                auto& object = reader.top_object();
                auto features = object.find("features");
                if (features == object.end() || !features->is_array())
                    return invalid("This GeoJSON has no list of features.");
            }
            return {};
        }
        // Any other type: the object itself is the only item.
        Item whole;
        whole.value = std::move(reader.top_object());
        // A number too large anywhere in the object, outside a streamed list, refuses the single
        // item.
        whole.too_large = reader.top_too_large();
        whole.end_offset = input.offset();
        if (!pass.take(whole)) return *pass.error;
        return {};
    }
    return not_json_error();
}

Result<TableRead> scan_geojson(ByteSource& source, bool json_file, const ReadProgress& progress) {
    GeoJsonPass pass;
    pass.keep_properties = true;
    if (auto r = geojson_pass(source, json_file, pass, progress); !r) return r.error();
    ImportTable table = objects_to_table(pass.first_properties);
    TableRead read;
    read.columns = profile_columns(table, false);
    std::vector<std::pair<std::string, ColumnType>> pairs;
    for (const auto& c : read.columns) pairs.emplace_back(c.name, c.type);
    read.types = types_object(pairs);
    read.errors = std::move(pass.errors.errors);
    read.skipped = pass.errors.skipped;
    read.geometry = "geojson";
    // Refused items are counted too, so this is the number of items read, not of rows accepted.
    read.total_rows = pass.items;
    // Set even for a file given as plain JSON: read_json_rows chooses its path by this format, not
    // by the file's name.
    read.format = FileFormat::geojson;
    return read;
}

// ---- JSON lists ----

struct ListKeys {
    // In order of first appearance over the whole list: {"a":1} followed by {"b":2,"a":3} puts a
    // at 0 and b at 1.
    std::vector<std::string> columns;
    std::map<std::string, std::size_t> positions;
    // Parallel to columns; empty until a value has given the column a type.
    std::vector<std::optional<ColumnType>> types;
    std::int64_t count = 0;
    // Counted from 1, with 0 for none, and used as the item number in the message.
    std::int64_t first_not_object = 0;
    std::int64_t typed = 0;
    bool first_is_feature = false;
    std::optional<Error> error;

    bool take(Item& item) {
        if (count >= kMaxTableRows) {
            error = rows_limit_error();
            return false;
        }
        ++count;
        // Just the first element decides that the list is GeoJSON; the caller then starts over
        // with the other reading.
        if (count == 1 && is_feature(item.value)) {
            first_is_feature = true;
            return false;
        }
        if (!item.value.is_object()) {
            if (!first_not_object) first_not_object = count;
            return true;
        }
        // The list will be refused, so its keys no longer matter. Reading on still lets broken
        // JSON further down be reported in preference.
        if (first_not_object) return true;
        bool typing = typed < static_cast<std::int64_t>(kProfileRows);
        ++typed;
        for (const auto& [key, value] : item.value.items()) {
            auto [it, added] = positions.emplace(key, columns.size());
            if (added) {
                if (columns.size() >= kMaxTableColumns) {
                    error = columns_limit_error();
                    return false;
                }
                columns.push_back(key);
                types.emplace_back();
            }
            // Later objects can still add columns, but give no types; a column first seen after
            // this window ends up as text.
            if (!typing) continue;
            auto& t = types[it->second];
            // Text is final, as no later value can narrow it again.
            if (t == ColumnType::text) continue;
            if (auto cell = infer_type(Cell::of_json(value), false)) {
                // The first typed value sets the type. After that 1 and then 2.5 make the column
                // float_, and any other mix makes it text.
                if (!t || *t == *cell) t = *cell;
                else if ((*t == ColumnType::int_ || *t == ColumnType::float_) &&
                         (*cell == ColumnType::int_ || *cell == ColumnType::float_))
                    t = ColumnType::float_;
                else t = ColumnType::text;
            }
        }
        return true;
    }
};

// Each element as cells in column order.
struct ListRows {
    // The plan and the column names are held by reference and must outlive the pass.
    ListRows(const RowPlan& p, const std::vector<std::string>& c) : plan(p), columns(c) {}
    const RowPlan& plan;
    const std::vector<std::string>& columns;
    ProfileBuilder* samples = nullptr;
    RowErrors errors;
    Batcher* batcher = nullptr;
    std::int64_t count = 0;
    std::vector<Cell> cells;
    std::optional<Error> error;

    bool take(Item& item) {
        ++count;
        // Cleared for each element, so a key this one lacks gives an empty cell and not the
        // previous element's value.
        cells.assign(columns.size(), Cell{});
        std::size_t i = 0;
        for (const auto& column : columns) {
            auto it = item.value.find(column);
            if (it != item.value.end()) cells[i] = Cell::of_json(*it);
            ++i;
        }
        // Sampled before the checks below, so refused elements show in the profiles as well.
        if (samples) samples->add_samples(cells.data(), cells.size());
        if (item.too_large) {
            errors.record(count, too_large_message(*item.too_large));
            return true;
        }
        NewFeature row;
        std::string refusal;
        if (!convert_row(plan, cells.data(), cells.size(), row, refusal, batcher != nullptr)) {
            errors.record(count, std::move(refusal));
            return true;
        }
        if (batcher) {
            auto r = batcher->add(std::move(row), item.end_offset);
            if (!r) {
                error = r.error();
                return false;
            }
        }
        return true;
    }
};

Result<void> list_rows_pass(ByteSource& source, ListRows& rows, const ReadProgress& progress) {
    if (auto r = source.rewind(); !r) return r.error();
    // The input holds a reference to the count, so its progress reports follow the rows as they
    // are taken.
    JsonInput input(source, progress, rows.count);
    ItemReader reader(input, ItemReader::Mode::list, [&](Item& item) {
        if (rows.take(item)) return true;
        reader.error = rows.error;
        return false;
    });
    return run_pass(reader, input);
}

}  // namespace

// A list takes two passes: the first gathers the columns and types, since a key may first appear
// in the last element, and the second converts each element by the finished plan. A top-level
// object, or a list that begins with a feature, goes to the GeoJSON reading instead.
Result<TableRead> scan_json_table(ByteSource& source, FileFormat format, const ImportOptions& options,
                                  const ReadProgress& progress) {
    if (format == FileFormat::geojson) return scan_geojson(source, false, progress);
    ListKeys keys;
    {
        if (auto r = source.rewind(); !r) return r.error();
        JsonInput input(source, progress, keys.count);
        ItemReader reader(input, ItemReader::Mode::list, [&](Item& item) {
            if (keys.take(item)) return true;
            if (keys.error) reader.error = keys.error;
            else reader.stop = Stop::first_is_feature;
            return false;
        });
        auto r = run_pass(reader, input);
        // Must come before the check of r and of the top kind: these stops mean a change of
        // reading, and scan_geojson rewinds the source itself.
        if (reader.stop == Stop::first_is_feature || keys.first_is_feature || reader.stop == Stop::top_is_object)
            return scan_geojson(source, true, progress);
        if (!r) return r.error();
        if (reader.top().kind != TopLevel::Kind::array) return not_list_error();
    }
    if (keys.first_not_object)
        return invalid("Item " + std::to_string(keys.first_not_object) + " in the list is not an object.");
    std::vector<ColumnType> types;
    // A column without a typed value is taken as text.
    for (const auto& t : keys.types) types.push_back(t.value_or(ColumnType::text));
    auto plan = plan_rows(keys.columns, types, options.mapping, false);
    if (!plan) return plan.error();
    ProfileBuilder samples(keys.columns, false);
    ListRows rows(*plan, keys.columns);
    rows.samples = &samples;
    if (auto r = list_rows_pass(source, rows, progress); !r) return r.error();
    auto profiles = samples.profiles();
    // The profiles take the types the plan was made with, so read_json_rows later builds its plan
    // from the same ones.
    for (std::size_t i = 0; i < profiles.size(); ++i) profiles[i].type = types[i];
    return table_read_of(*plan, std::move(profiles), std::move(rows.errors), rows.count, FileFormat::json,
                         std::nullopt);
}

// The columns, types and mapping come from the scan and are not worked out again, so both passes
// judge the rows by the same plan. Refusals found here are dropped with the local pass, as the
// scan has already recorded them.
Result<void> read_json_rows(ByteSource& source, const TableRead& scan, const RowBatch& on_batch,
                            const ReadProgress& progress) {
    Batcher batcher(on_batch);
    if (scan.format == FileFormat::geojson) {
        GeoJsonPass pass;
        pass.batcher = &batcher;
        bool json_file = false;
        if (auto r = geojson_pass(source, json_file, pass, progress); !r) return r.error();
        // Hands over the last batch, which may not have filled up.
        return batcher.flush(0);
    }
    std::vector<std::string> columns;
    std::vector<ColumnType> types;
    for (const auto& c : scan.columns) {
        columns.push_back(c.name);
        types.push_back(c.type);
    }
    auto plan = plan_rows(columns, types, scan.mapping, false);
    if (!plan) return plan.error();
    ListRows rows(*plan, columns);
    rows.batcher = &batcher;
    if (auto r = list_rows_pass(source, rows, progress); !r) return r.error();
    return batcher.flush(0);
}

}  // namespace vuo
