#include "modules/models/source_features.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "kernel/engine/engine.h"
#include "kernel/features/feature_pages.h"
#include "kernel/features/feature_parts.h"
#include "kernel/features/stored_json.h"
#include "kernel/jobs/ahead.h"
#include "kernel/json_scan.h"
#include "kernel/text.h"

namespace vuo {

namespace {

Error too_many_features(std::int64_t n) {
    return invalid("the source has " + std::to_string(n) + " features; at most " + std::to_string(kMaxJobFeatures) +
                   " can be used at once. Use a smaller source");
}

FeatureCursor cursor_after(const Document& doc) { return FeatureCursor{doc_int(doc, "seq").value_or(0), doc.id}; }
FeatureCursor cursor_after(const FeatureTexts& texts) { return FeatureCursor{texts.seq, texts.id}; }

// The cells of one page of features, row after row, and where the page ended.
struct CellPage {
    std::vector<Json> cells;
    std::size_t rows = 0;
    FeatureCursor last;
};

std::size_t page_rows(const CellPage& page) { return page.rows; }
FeatureCursor page_end(const CellPage& page) { return page.last; }
template <class Item>
std::size_t page_rows(const std::vector<Item>& page) { return page.size(); }
template <class Item>
FeatureCursor page_end(const std::vector<Item>& page) { return cursor_after(page.back()); }

// A `take` of single features, for a page of them.
template <typename TakeItem>
auto each_item(TakeItem&& take_item) {
    return [&take_item](auto& page) -> Status {
        for (auto& item : page) {
            Status taken = take_item(item);
            if (!taken) return taken;
        }
        return {};
    };
}

// The source's feature count, refused past what a job may hold; then every stored feature in the order the
// feature store lists them, page by page after a cursor (a page near the end costs what one at the start
// does, which a growing offset would not). `page` reads the features after a cursor; each page goes to `take`.
template <typename Page, typename Reserve, typename Take>
Status read_source_pages(const Context& ctx, const Document& source, std::optional<std::int64_t> counted, Page&& page,
                         Reserve&& reserve, Take&& take) {
    if (!source.org) return invalid("this source has no organization");
    if (!counted) {
        auto count = count_features(*ctx.engine, *source.org, source.id, std::nullopt);
        if (!count) return count.error();
        counted = *count;
    }
    const std::int64_t n = *counted;
    if (n > kMaxJobFeatures) return too_many_features(n);
    if (n <= 0) return {};
    reserve(static_cast<std::size_t>(n));
    // The next page is read on a helper thread (the reads have their own connections) while this one is
    // taken apart: each half alone left the other waiting. Without a thread it is read when asked.
    using PageResult = decltype(page(*source.org, std::optional<FeatureCursor>(), std::uint64_t{0}));
    auto fetch = [&](std::optional<FeatureCursor> after, std::uint64_t wanted) {
        return run_ahead([&page, &source, after = std::move(after), wanted]() -> PageResult {
            return page(*source.org, after, wanted);
        }, "could not read the features");
    };
    std::size_t have = 0;
    auto ahead = fetch(std::nullopt, std::min<std::uint64_t>(kSourceFeaturePage, static_cast<std::uint64_t>(n)));
    while (true) {
        auto got = ahead.get();
        if (!got) return got.error();
        const std::size_t rows = page_rows(*got);
        if (rows == 0) break;
        const std::size_t after_this = have + rows;
        const bool more = static_cast<std::int64_t>(after_this) < n;
        if (more)
            ahead = fetch(page_end(*got),
                          std::min<std::uint64_t>(kSourceFeaturePage, static_cast<std::uint64_t>(n) - after_this));
        // Every return below waits for the page being read (the future's end does): it uses what this call holds.
        Status taken = take(*got);
        if (!taken) return taken;
        have = after_this;
        if (!more) break;
    }
    return {};
}

// Every feature as the texts of some of its parts.
template <typename Reserve, typename Take>
Status read_source_texts(const Context& ctx, const Document& source, std::optional<std::int64_t> counted, bool with_shape,
                         Reserve&& reserve, Take&& take) {
    return read_source_pages(
        ctx, source, counted,
        [&](const std::string& org, const std::optional<FeatureCursor>& after, std::uint64_t wanted) {
            return list_feature_texts_after(*ctx.engine, org, source.id, after, wanted, with_shape);
        },
        reserve, each_item(take));
}

Error unreadable_feature() { return internal_error("a stored feature holds JSON that cannot be read"); }

// A stored part as a value; null when the feature has none.
Result<Json> part_value(const std::optional<std::string>& text) {
    if (!text) return Json();
    auto parsed = parse_stored_json(*text);
    if (!parsed) return unreadable_feature();
    return std::move(*parsed);
}

Result<std::optional<std::string>> part_text_value(const std::optional<std::string>& text) {
    auto value = part_value(text);
    if (!value) return value.error();
    if (!value->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
}

// Keeps, of one properties object, the members a table reads, as a parse of the whole object would hold them
// (numbers as the parser reads them, texts decoded, a member given twice by its last value), without building the
// others. A list or an object is kept as an empty list: a table cell reads any of them alike, as no number and no
// label. Anything but an object keeps nothing, as a feature whose properties are not an object has none.
class CellPicker {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    CellPicker(const std::unordered_map<std::string_view, std::size_t>& slots, Json* row) : slots_(slots), row_(row) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return put(Json::array()); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& name) {
        slot_ = nullptr;
        // Depth 1 holds the members of the outermost object only: a list's items have no names.
        if (depth_ == 1)
            if (auto it = slots_.find(name); it != slots_.end()) slot_ = row_ + it->second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool put(Json value) {
        if (depth_ == 1 && slot_) *slot_ = std::move(value);
        slot_ = nullptr;
        return true;
    }
    bool open() {
        if (depth_ == 1 && slot_) *slot_ = Json::array();
        slot_ = nullptr;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    const std::unordered_map<std::string_view, std::size_t>& slots_;
    Json* row_;
    Json* slot_ = nullptr;
    std::size_t depth_ = 0;
};

// Which cell each member of a row's properties goes to, by the member's place: rows of one source mostly
// name their members alike and in the same order, so a member is first compared with the one the row before
// had at its place, and looked up only when that differs.
class MemberSlots {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    explicit MemberSlots(const std::unordered_map<std::string_view, std::size_t>& slots) : slots_(slots) {}

    std::size_t slot(std::size_t place, std::string_view key) {
        if (place < seen_.size() && seen_[place].first == key) return seen_[place].second;
        const auto it = slots_.find(key);
        const std::size_t found = it == slots_.end() ? kNone : it->second;
        if (place < kKeptPlaces) {
            if (place >= seen_.size()) seen_.resize(place + 1);
            seen_[place].first.assign(key);
            seen_[place].second = found;
        }
        return found;
    }

private:
    static constexpr std::size_t kKeptPlaces = 256;
    const std::unordered_map<std::string_view, std::size_t>& slots_;
    std::vector<std::pair<std::string, std::size_t>> seen_;
};

// CellPicker's reading of the plain text our writer gives (one object of numbers, texts, true, false and
// null, without escapes), straight from the text: a member not read is only checked, a number read is
// converted as the store's own reader converts it. Anything else (a list or an object inside, an escape, a
// number that does not convert exactly, text Json::parse would refuse) answers false, and the caller reads
// the row with CellPicker.
class PlainCells {
public:
    PlainCells(MemberSlots& slots, Json* row) : slots_(slots), row_(row) {}

    // The whole text is the object.
    bool read(std::string_view text) {
        at_ = text.data();
        end_ = text.data() + text.size();
        skip_space();
        if (!object()) return false;
        skip_space();
        return at_ == end_;
    }

    // The object starting at `at`, with whatever follows it.
    bool read_from(const char* at, const char* end) {
        at_ = at;
        end_ = end;
        return object();
    }

private:
    MemberSlots& slots_;
    Json* row_;
    const char* at_ = nullptr;
    const char* end_ = nullptr;

    bool object() {
        if (at_ == end_ || *at_ != '{') return false;
        ++at_;
        skip_space();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return true;
        }
        for (std::size_t place = 0;; ++place) {
            skip_space();
            std::string_view key;
            if (!string(key)) return false;
            skip_space();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            skip_space();
            const std::size_t slot = slots_.slot(place, key);
            if (!value(slot == MemberSlots::kNone ? nullptr : row_ + slot)) return false;
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == ',') {
                ++at_;
                continue;
            }
            if (*at_ != '}') return false;
            ++at_;
            return true;
        }
    }

    void skip_space() { json_scan::skip_space(at_, end_); }

    bool string(std::string_view& out) {
        return json_scan::plain_string(at_, end_, out);
    }

    bool word(std::string_view spelling, Json meaning, Json* cell) {
        if (std::size_t(end_ - at_) < spelling.size() || std::string_view(at_, spelling.size()) != spelling)
            return false;
        at_ += spelling.size();
        if (cell) *cell = std::move(meaning);
        return true;
    }

    bool value(Json* cell) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '"': {
                std::string_view text;
                if (!string(text)) return false;
                if (cell) *cell = std::string(text);
                return true;
            }
            case 't': return word("true", Json(true), cell);
            case 'f': return word("false", Json(false), cell);
            case 'n': return word("null", Json(nullptr), cell);
            default: return number(cell);
        }
    }

    bool number(Json* cell) {
        if (cell) return read_plain_number(at_, end_, *cell);
        bool whole = true;
        return json_scan::number(at_, end_, whole);
    }
};

// One row's cells from its properties text, as a parse of the whole object would give them.
Status read_row_cells(const std::optional<std::string>& properties, MemberSlots& slots,
                      const std::unordered_map<std::string_view, std::size_t>& names, Json* row, std::size_t width) {
    if (!properties) return {};
    if (PlainCells(slots, row).read(*properties)) return {};
    std::fill(row, row + width, Json());
    CellPicker picker(names, row);
    if (!Json::sax_parse(properties->begin(), properties->end(), &picker)) return unreadable_feature();
    return {};
}

}  // namespace

Result<std::vector<FeatureRecord>> load_source_features(const Context& ctx, const Document& source) {
    std::vector<FeatureRecord> records;
    auto read = read_source_pages(
        ctx, source, std::nullopt,
        [&](const std::string& org, const std::optional<FeatureCursor>& after, std::uint64_t wanted) {
            return list_features_after(*ctx.engine, org, source.id, std::nullopt, after, wanted);
        },
        [&](std::size_t n) { records.reserve(n); },
        each_item([&](Document& doc) -> Status {
            records.push_back(take_feature_record(doc));
            return {};
        }));
    if (!read) return std::move(read).error();
    return records;
}

Result<std::vector<Json>> load_source_properties(const Context& ctx, const Document& source,
                                                 std::optional<std::int64_t> counted) {
    std::vector<Json> rows;
    auto read = read_source_texts(
        ctx, source, counted, false, [&](std::size_t n) { rows.reserve(n); },
        [&](FeatureTexts& f) -> Status {
            auto properties = part_value(f.properties);
            if (!properties) return properties.error();
            rows.push_back(properties->is_object() ? std::move(*properties) : Json::object());
            return {};
        });
    if (!read) return std::move(read).error();
    return rows;
}

namespace {

Result<FeatureParts> feature_shape(FeatureTexts& f) {
    FeatureParts parts;
    auto properties = part_value(f.properties);
    if (!properties) return properties.error();
    if (properties->is_object()) parts.properties = std::move(*properties);
    auto fid = part_text_value(f.fid);
    if (!fid) return fid.error();
    parts.fid = std::move(*fid);
    auto label = part_text_value(f.label);
    if (!label) return label.error();
    parts.label = std::move(*label);
    auto geometry = part_value(f.geometry);
    if (!geometry) return geometry.error();
    parts.geometry = std::move(*geometry);
    return parts;
}

}  // namespace

Result<std::vector<FeatureParts>> load_source_shapes(const Context& ctx, const Document& source) {
    std::vector<FeatureParts> out;
    auto read = read_source_texts(
        ctx, source, std::nullopt, true, [&](std::size_t n) { out.reserve(n); },
        [&](FeatureTexts& f) -> Status {
            auto parts = feature_shape(f);
            if (!parts) return parts.error();
            out.push_back(std::move(*parts));
            return {};
        });
    if (!read) return std::move(read).error();
    return out;
}

Result<SourceShapePages> SourceShapePages::open(const Context& ctx, const Document& source) {
    if (!source.org) return invalid("this source has no organization");
    auto count = count_features(*ctx.engine, *source.org, source.id, std::nullopt);
    if (!count) return count.error();
    if (*count > kMaxJobFeatures) return too_many_features(*count);
    return SourceShapePages(ctx, source, std::max<std::int64_t>(*count, 0));
}

Result<std::vector<FeatureParts>> SourceShapePages::next() {
    std::vector<FeatureParts> out;
    if (finished_) return out;
    const auto wanted = std::min<std::uint64_t>(kSourceFeaturePage, static_cast<std::uint64_t>(count_) - have_);
    auto page = list_feature_texts_after(*ctx_->engine, *source_->org, source_->id, after_, wanted, true);
    if (!page) return page.error();
    if (page->empty()) {
        finished_ = true;
        return out;
    }
    after_ = cursor_after(page->back());
    out.reserve(page->size());
    for (FeatureTexts& f : *page) {
        auto parts = feature_shape(f);
        if (!parts) return parts.error();
        out.push_back(std::move(*parts));
    }
    have_ += out.size();
    finished_ = static_cast<std::int64_t>(have_) >= count_;
    return out;
}

Result<TableCells> load_source_cells(const Context& ctx, const Document& source, std::vector<std::string> names,
                                     std::optional<std::int64_t> counted) {
    TableCells table;
    table.names = std::move(names);
    const std::size_t width = table.names.size();
    std::unordered_map<std::string_view, std::size_t> slots;
    for (std::size_t i = 0; i < width; ++i) slots.emplace(table.names[i], i);
    // A page's cells are read from the rows as SQLite holds them, the properties straight from each row's whole
    // stored text (the index on its members has read every feature's text as JSON, so what follows the
    // properties needs no look); a row whose text the direct reader does not take is read after the page's
    // statement as every other reader of the source's texts reads it.
    auto page = [&](const std::string& org, const std::optional<FeatureCursor>& after,
                    std::uint64_t wanted) -> Result<CellPage> {
        CellPage out;
        out.cells.reserve(static_cast<std::size_t>(wanted) * width);
        MemberSlots places(slots);
        struct Slow {
            std::size_t row;
            std::string id;
            std::int64_t seq;
            std::optional<std::string> data;
        };
        std::vector<Slow> slow;
        auto visited = visit_feature_rows_after(
            *ctx.engine, org, source.id, after, wanted, [&](const FeatureRowView& f) -> Status {
                const std::size_t row = out.rows++;
                out.cells.resize(out.cells.size() + width);
                out.last.seq = f.seq;
                out.last.id.assign(f.id);
                if (f.data) {
                    const char* value = stored_member_value(*f.data, "properties");
                    if (value && PlainCells(places, out.cells.data() + row * width)
                                     .read_from(value, f.data->data() + f.data->size()))
                        return {};
                    std::fill_n(out.cells.data() + row * width, width, Json());
                }
                Slow& later = slow.emplace_back(Slow{row, std::string(f.id), f.seq, std::nullopt});
                if (f.data) later.data.emplace(*f.data);
                return {};
            });
        if (!visited) return visited.error();
        for (const Slow& later : slow) {
            FeatureRowView view{later.id, later.seq, std::nullopt};
            if (later.data) view.data = *later.data;
            auto texts = feature_texts_of(*ctx.engine, view, false);
            if (!texts) return texts.error();
            Json* row = out.cells.data() + later.row * width;
            if (auto read = read_row_cells(texts->properties, places, slots, row, width); !read) return read.error();
        }
        return out;
    };
    auto read = read_source_pages(
        ctx, source, counted, page, [&](std::size_t n) { table.cells.reserve(n * width); },
        [&](CellPage& got) -> Status {
            table.cells.insert(table.cells.end(), std::make_move_iterator(got.cells.begin()),
                               std::make_move_iterator(got.cells.end()));
            return {};
        });
    if (!read) return std::move(read).error();
    return table;
}

std::vector<Json> collect_feature_properties(const std::vector<FeatureRecord>& features) {
    std::vector<Json> rows;
    rows.reserve(features.size());
    for (const FeatureRecord& f : features) rows.push_back(f.properties.is_object() ? f.properties : Json::object());
    return rows;
}

NewFeature record_feature_json(FeatureParts&& feature, Json properties) {
    NewFeature out;
    out.fid = std::move(feature.fid);
    out.label = std::move(feature.label);
    if (!feature.geometry.is_null()) out.geometry = std::move(feature.geometry);
    out.properties = properties.is_object() ? std::move(properties) : Json::object();
    return out;
}

NewFeature record_feature_json(const FeatureRecord& feature, Json properties) {
    NewFeature out;
    out.fid = feature.fid;
    out.label = feature.label;
    if (!feature.geometry.is_null()) out.geometry = feature.geometry;
    out.properties = properties.is_object() ? std::move(properties) : Json::object();
    return out;
}

}  // namespace vuo
