// The package reader: one event-driven walk over the file per pass. Only an area, a preset, a source's
// header member or one feature element is ever built as a value; everything else is counted or skipped.
#include <deque>

#include "kernel/features/geojson.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "kernel/validate/validate.h"
#include "modules/ingestion/json_input.h"
#include "modules/ingestion/mapping.h"
#include "modules/ingestion/package.h"

namespace vuo {

namespace {

// Shared by parser failures and the reader's own structural refusals, so a number used as a key
// reads to the user as plain broken JSON.
Error not_json_error() { return invalid("This file is not a Vuo Zurur package: it is not valid JSON."); }
Error too_many_error(std::size_t limit, const char* key) {
    return invalid("The package has more than " + std::to_string(limit) + " entries under \"" + key + "\".");
}
Error entry_error(const std::string& label, const std::string& message) {
    return invalid(label + ": " + message);
}
std::string too_large_message(const std::string& written) {
    return "the number " + written + " is too large to store";
}

// The shape an optional member must have to be copied. The form any leaves the check to the
// caller: read_package_area validates the geometry itself before it applies the rules.
enum class Form : std::uint8_t { text, object, text_list, whole, any };
struct FieldRule {
    const char* key;
    Form form;
};
const FieldRule kSourceRules[] = {{"description", Form::text}, {"style", Form::object}, {"schema", Form::object}};
const FieldRule kAreaRules[] = {{"description", Form::text}, {"tags", Form::text_list}, {"geometry", Form::any}};
const FieldRule kPresetRules[] = {
    {"format", Form::text}, {"mapping", Form::object}, {"delimiter", Form::text}, {"skip_rows", Form::whole}};

// Text is measured in code points, not bytes, so accented letters use up the limit no faster than
// ASCII. The whole form takes negative integers too, but refuses a float such as 2.0.
bool has_form(const Json& v, Form form) {
    switch (form) {
        case Form::text:
            return v.is_string() && code_point_length(v.get_ref<const std::string&>()) <= kPackageTextLimit;
        case Form::object: return v.is_object();
        case Form::text_list:
            if (!v.is_array()) return false;
            for (const auto& e : v)
                if (!e.is_string()) return false;
            return true;
        case Form::whole:
            // is_number_integer() is also true for unsigned numbers, so the upper bound has to be
            // tested first: 9223372036854775807 passes, 9223372036854775808 does not.
            if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
            return v.is_number_integer();
        case Form::any: return true;
    }
    return false;
}

// Builds a fresh object from the members the rules name, so other members of the entry are
// dropped. An absent or null member is left out, while one of the wrong form refuses the entry. An
// entry that is no object gives an empty object and is left to the callers' other checks.
template <std::size_t N>
Result<Json> copy_entry_fields(const Json& entry, const std::string& label, const FieldRule (&rules)[N]) {
    Json out = Json::object();
    if (!entry.is_object()) return out;
    for (const auto& rule : rules) {
        auto it = entry.find(rule.key);
        if (it == entry.end() || it->is_null()) continue;
        if (!has_form(*it, rule.form))
            return entry_error(label, std::string("\"") + rule.key + "\" is not in the expected form");
        out[rule.key] = *it;
    }
    return out;
}

// Returns a reference into entry or to one shared null, so callers can test the type without
// asking first whether the member exists. The reference is good only while entry lives unchanged.
const Json& member_or_null(const Json& entry, const char* key) {
    static const Json null_value;
    if (!entry.is_object()) return null_value;
    auto it = entry.find(key);
    return it == entry.end() ? null_value : *it;
}

// A source entry as the first pass holds it: its header members as built, what its features gave.
struct EntryState {
    Json header = Json::object();
    // The spelling of the first header number that could not be stored; check_source_entry turns
    // it into a refusal.
    std::optional<std::string> too_large;
    // This count and the error below belong to the latest "features" member, because
    // start_features resets both when another one begins.
    std::int64_t features = 0;
    std::optional<Error> feature_error;
    std::uint64_t features_keys = 0;  // "features" members seen so far
};

// Runs in the checking pass once the entry has closed, since its members may come in any order.
// The order of the tests decides which problem is reported: kind, name, a number too large, the
// optional fields, then the features.
Result<PackageSource> check_source_entry(std::size_t index, const EntryState& entry) {
    std::string label = package_label("Source", index);
    PackageSource read;
    const Json& kind = member_or_null(entry.header, "kind");
    // A kind that is absent or not text counts as vector. This covers the null that the package
    // writer puts for a source without a kind.
    read.kind = "vector";
    if (kind.is_string()) {
        const auto& k = kind.get_ref<const std::string&>();
        if (k != "vector" && k != "table")
            return entry_error(label, "only vector and table sources can be in a package");
        read.kind = k;
    }
    auto name = package_entry_name(entry.header, label);
    if (!name) return name.error();
    read.name = std::move(*name);
    if (entry.too_large) return entry_error(label, too_large_message(*entry.too_large));
    auto fields = copy_entry_fields(entry.header, label, kSourceRules);
    if (!fields) return fields.error();
    read.fields = std::move(*fields);
    // Passed on as it is, because a feature error already carries the source and feature numbers
    // in its message.
    if (entry.feature_error) return *entry.feature_error;
    read.features = entry.features;
    read.features_key = entry.features_keys;
    return read;
}

// One list of the top level as far as it was read: its elements counted, the first refusal kept.
struct ListState {
    std::uint64_t key_number = 0;  // which member of that name it came from
    std::size_t count = 0;
    std::optional<Error> error;
};

// A Role says what an open container is and is kept on the stack; a Slot says what the value about
// to start means. slot_here derives the Slot from the innermost Role and, inside the package
// object or a source entry, from the last key.
enum class Role : std::uint8_t { top, sources, entry, features, aois, presets, skip, build };
enum class Slot : std::uint8_t { skip, top, format, version, sources, aois, presets, entry, header, features, feature, area, preset };

// Receives the parser's events and serves both passes. With no sink it checks the package and
// fills file; with a sink it ignores header members, areas and presets, and hands over the
// features of the accepted sources in batches. Values outside a build go through scalar or enter,
// which count, skip or start building them. A finished value goes to deliver. Returning false from
// an event stops the parse, with the reason left in error.
class PackageReader {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // sink: none for the checking pass.
    PackageReader(JsonInput& input, const PackageFile* accepted, const PackageFeatureSink* sink)
        : input_(input), accepted_(accepted), sink_(sink) {}

    std::optional<Error> error;  // a refusal that stops the walk at once
    PackageFile file;
    ListState sources, aois, presets;
    enum class Top : std::uint8_t { none, object, other } top = Top::none;
    Json format, version;

    // The scalar events share one pattern: inside a build the value goes to the DOM parser,
    // elsewhere scalar decides by position what it is for.
    bool null() { return building() ? dom_->null() : scalar(Json(), std::nullopt); }
    bool boolean(bool v) { return building() ? dom_->boolean(v) : scalar(Json(v), std::nullopt); }
    bool number_integer(number_integer_t v) {
        return building() ? dom_->number_integer(v) : scalar(Json(v), std::nullopt);
    }
    bool number_unsigned(number_unsigned_t v) {
        return building() ? dom_->number_unsigned(v) : scalar(Json(v), std::nullopt);
    }
    bool number_float(number_float_t v, const string_t& s) {
        return building() ? dom_->number_float(v, s) : scalar(Json(v), std::nullopt);
    }
    bool binary(binary_t&) { return fail(not_json_error()); }
    // Some texts in the input take the place of numbers, and input_.replaced() lists them by their
    // running number. That number counts keys and strings together, so both events must advance
    // texts_ before anything else, or later numbers would be matched to the wrong text.
    bool string(string_t& v) {
        ++texts_;
        auto& replaced = input_.replaced();
        if (!replaced.empty() && replaced.front().text_number == texts_) {
            JsonInput::Replaced r = std::move(replaced.front());
            replaced.pop_front();
            // A number with a usable value re-enters as a float event, so it takes the same route
            // as one the parser read directly.
            if (r.value) return number_float(*r.value, {});
            std::string written = std::move(r.written);
            if (building()) {
                // The null keeps the tree well formed while the spelling is remembered. Only the
                // first such number of a build is kept, since one is enough to refuse the value.
                if (!build_too_large_) build_too_large_ = written;
                return dom_->null();
            }
            return scalar(Json(), std::move(written));
        }
        if (building()) return dom_->string(v);
        return scalar(Json(std::move(v)), std::nullopt);
    }
    bool key(string_t& v) {
        ++texts_;
        auto& replaced = input_.replaced();
        // A replaced number in key position means the file had a bare number where JSON requires a
        // string.
        if (!replaced.empty() && replaced.front().text_number == texts_) return fail(not_json_error());
        if (building()) return dom_->key(v);
        // Keys are remembered only where slot_here looks at them. Each member brings its own key
        // before its value, so whatever a nested entry left in key_ is overwritten in time.
        if (!stack_.empty() && (stack_.back() == Role::top || stack_.back() == Role::entry)) key_ = v;
        return true;
    }
    bool start_object(std::size_t) { return enter(true); }
    bool start_array(std::size_t) { return enter(false); }
    bool end_object() { return leave(true); }
    bool end_array() { return leave(false); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // A refusal already recorded is more precise than the parser's complaint, so it is kept.
        if (!error) error = not_json_error();
        return false;
    }

private:
    bool checking() const { return sink_ == nullptr; }
    bool building() const { return !stack_.empty() && stack_.back() == Role::build; }
    bool fail(Error e) {
        if (!error) error = std::move(e);
        return false;
    }

    // Call this before pushing a Role for the value, because the answer depends on the container
    // that holds it.
    Slot slot_here() const {
        if (stack_.empty()) return Slot::top;
        switch (stack_.back()) {
            case Role::top:
                if (key_ == "format") return Slot::format;
                if (key_ == "version") return Slot::version;
                if (key_ == "sources") return Slot::sources;
                if (key_ == "aois") return Slot::aois;
                if (key_ == "presets") return Slot::presets;
                return Slot::skip;
            case Role::sources: return Slot::entry;
            case Role::entry:
                if (key_ == "features") return Slot::features;
                if (key_ == "name" || key_ == "kind" || key_ == "description" || key_ == "style" || key_ == "schema")
                    return Slot::header;
                return Slot::skip;
            case Role::features: return Slot::feature;
            case Role::aois: return Slot::area;
            case Role::presets: return Slot::preset;
            case Role::skip:
            case Role::build: break;
        }
        return Slot::skip;
    }

    // A new member for one of the three lists; the last member of a name is the one that counts.
    void start_list(Slot slot) {
        ListState& list = slot == Slot::sources ? sources : slot == Slot::aois ? aois : presets;
        // The fresh state also drops the count and error of an earlier member of that name. With
        // two "sources" members, key_number ends at 2 and a bad entry in the first no longer
        // matters.
        list = ListState{list.key_number + 1, 0, std::nullopt};
        if (slot == Slot::sources) {
            file.sources.clear();
            file.features = 0;
        } else if (slot == Slot::aois) {
            file.areas.clear();
        } else {
            file.presets.clear();
        }
    }

    // Holds the second pass to the "sources" member the first pass accepted. If sources_key is 2,
    // nothing under the first "sources" reaches the sink.
    bool in_accepted_sources() const { return accepted_ && sources.key_number == accepted_->sources_key; }

    // Whether this element of a list is read at all.
    bool wanted(Slot slot) const {
        // Counts are raised before this is asked, so the comparison is <= and the element that
        // exactly fills a limit is still read. Once a list has an error its later elements are
        // counted but not built.
        switch (slot) {
            case Slot::header: return checking();
            case Slot::feature:
                if (checking()) return !sources.error && sources.count <= kPackageSourceLimit && !entry_.feature_error;
                // The index test must come first, as it guards the lookup after it. The key number
                // then picks the last "features" member of the entry, the one whose features were
                // checked.
                return in_accepted_sources() && entry_index_ < accepted_->sources.size() &&
                       entry_.features_keys == accepted_->sources[entry_index_].features_key;
            case Slot::area: return checking() && !aois.error && aois.count <= kPackageAreaLimit;
            case Slot::preset: return checking() && !presets.error && presets.count <= kPackagePresetLimit;
            default: return false;
        }
    }

    bool begin_entry() {
        ++sources.count;
        entry_ = EntryState{};
        entry_index_ = sources.count - 1;
        // The sink's callbacks are optional, so each is tested before it is called. A failure from
        // one ends the walk.
        if (!checking() && in_accepted_sources() && sink_->begin) {
            if (auto r = sink_->begin(entry_index_); !r) return fail(r.error());
        }
        return true;
    }

    bool end_entry() {
        if (checking()) {
            // After the first bad entry, or past the limit, the rest are only counted. The walk
            // goes on because a later "sources" member could still replace this one.
            if (sources.error || sources.count > kPackageSourceLimit) return true;
            auto read = check_source_entry(entry_index_, entry_);
            if (!read) {
                sources.error = read.error();
                return true;
            }
            file.features += read->features;
            file.sources.push_back(std::move(*read));
            return true;
        }
        if (!in_accepted_sources()) return true;
        // Hands over the remainder that never filled a batch. It has to go out before end, which
        // tells the sink that the source is complete.
        if (!rows_.empty() && sink_->batch) {
            if (auto r = sink_->batch(entry_index_, rows_); !r) return fail(r.error());
        }
        rows_.clear();
        if (sink_->end) {
            if (auto r = sink_->end(entry_index_); !r) return fail(r.error());
        }
        return true;
    }

    // Called for a "features" member of any type, so one that is not a list leaves the entry with
    // zero features rather than those of an earlier member.
    void start_features() {
        ++entry_.features_keys;
        entry_.features = 0;
        entry_.feature_error.reset();
    }

    // A value of a slot, whole: a scalar, or what a build made.
    bool deliver(Slot slot, Json value, std::optional<std::string> too_large) {
        switch (slot) {
            case Slot::format: format = std::move(value); return true;
            case Slot::version: version = std::move(value); return true;
            case Slot::header:
                if (too_large && !entry_.too_large) entry_.too_large = std::move(too_large);
                entry_.header[build_key_] = std::move(value);
                return true;
            case Slot::feature: return take_feature(value, too_large);
            case Slot::area: {
                // count_element has already counted this element, so its zero-based index is one
                // less.
                std::size_t index = aois.count - 1;
                if (too_large) {
                    aois.error = entry_error(package_label("Area", index), too_large_message(*too_large));
                    return true;
                }
                auto area = read_package_area(index, value);
                if (!area) aois.error = area.error();
                else file.areas.push_back(std::move(*area));
                return true;
            }
            case Slot::preset: {
                std::size_t index = presets.count - 1;
                if (too_large) {
                    presets.error = entry_error(package_label("Preset", index), too_large_message(*too_large));
                    return true;
                }
                auto preset = read_package_preset(index, value);
                if (!preset) presets.error = preset.error();
                else file.presets.push_back(std::move(*preset));
                return true;
            }
            default: return true;
        }
    }

    // Counts the feature first, which makes its number one-based, as the messages show it.
    // Features that are not wanted do not come here and are counted by scalar and enter instead,
    // so none is counted twice.
    bool take_feature(const Json& value, const std::optional<std::string>& too_large) {
        ++entry_.features;
        std::string label = package_label("Source", entry_index_);
        std::size_t number = static_cast<std::size_t>(entry_.features);
        if (too_large) {
            entry_.feature_error = entry_error(label + ", feature " + std::to_string(number), too_large_message(*too_large));
            return true;
        }
        auto row = next_package_feature(label, number, value);
        if (!row) {
            // While checking, the error is only noted, because a later "features" member would
            // clear it. In the second pass the sink is already receiving data, so the walk stops.
            if (checking()) entry_.feature_error = row.error();
            else return fail(row.error());
            return true;
        }
        // The checking pass converts the feature just to learn whether it can be converted; the
        // row is dropped to keep memory flat.
        if (checking()) return true;
        rows_.push_back(std::move(*row));
        // Rows are released as soon as the sink has taken a batch, so a large source is not held
        // in memory whole.
        if (rows_.size() >= kPackageBatch && sink_->batch) {
            if (auto r = sink_->batch(entry_index_, rows_); !r) return fail(r.error());
            rows_.clear();
        }
        return true;
    }

    // A list element seen: counted whether or not it is read.
    void count_element(Slot slot) {
        if (slot == Slot::area) ++aois.count;
        else if (slot == Slot::preset) ++presets.count;
    }

    // Handles a value that is not a container. It leaves the stack alone, since no end event will
    // follow.
    bool scalar(Json v, std::optional<std::string> too_large) {
        Slot slot = slot_here();
        switch (slot) {
            case Slot::top: top = Top::other; return true;
            case Slot::sources:
            case Slot::aois:
            case Slot::presets: start_list(slot); return true;
            // A scalar in the sources list is still an entry and keeps its index. Its header stays
            // empty, so the checking pass refuses it for having no name.
            case Slot::entry: return begin_entry() && end_entry();
            case Slot::features: start_features(); return true;
            case Slot::format:
            // The spelling of an oversized number is dropped here. The null left in its place is
            // neither the format text nor version 1, so the package is refused anyway.
            case Slot::version: return deliver(slot, std::move(v), std::nullopt);
            case Slot::header:
                if (!checking()) return true;
                build_key_ = key_;
                return deliver(slot, std::move(v), std::move(too_large));
            case Slot::feature:
            case Slot::area:
            case Slot::preset:
                count_element(slot);
                if (slot == Slot::feature && !wanted(slot)) {
                    ++entry_.features;
                    return true;
                }
                if (!wanted(slot)) return true;
                return deliver(slot, std::move(v), std::move(too_large));
            default: return true;
        }
    }

    // Each path that lets the walk continue pushes exactly one Role, because leave pops exactly
    // one per closing bracket. A path that pushed none would shift the meaning of everything after
    // it.
    bool enter(bool object) {
        // Skipped and built containers count towards the depth alike, so nesting cannot be hidden
        // in an unread member.
        if (stack_.size() >= kMaxJsonDepth) return fail(json_too_deep_error());
        if (building()) {
            stack_.push_back(Role::build);
            // The value -1 is the library's way of saying that the number of elements is not known
            // in advance.
            return object ? dom_->start_object(static_cast<std::size_t>(-1))
                          : dom_->start_array(static_cast<std::size_t>(-1));
        }
        Slot slot = slot_here();
        switch (slot) {
            case Slot::top:
                top = object ? Top::object : Top::other;
                stack_.push_back(object ? Role::top : Role::skip);
                return true;
            case Slot::format:
            case Slot::version:
                deliver(slot, Json::array(), std::nullopt);  // a list or object is no text and no 1
                stack_.push_back(Role::skip);
                return true;
            case Slot::sources:
            case Slot::aois:
            case Slot::presets:
                start_list(slot);
                // An object where a list belongs is skipped, leaving that list empty with a count
                // of 0.
                if (object) stack_.push_back(Role::skip);
                else stack_.push_back(slot == Slot::sources ? Role::sources : slot == Slot::aois ? Role::aois : Role::presets);
                return true;
            case Slot::entry:
                if (!begin_entry()) return false;
                if (object) {
                    stack_.push_back(Role::entry);
                    return true;
                }
                // An array is no source entry, so it is ended at once with an empty header. The
                // skip Role is there for its closing bracket and keeps leave from ending the entry
                // a second time.
                stack_.push_back(Role::skip);
                return end_entry();
            case Slot::features:
                start_features();
                stack_.push_back(object ? Role::skip : Role::features);
                return true;
            case Slot::header:
                if (!checking()) break;
                build_key_ = key_;
                return start_build(slot, object);
            case Slot::feature:
            case Slot::area:
            case Slot::preset:
                count_element(slot);
                if (wanted(slot)) return start_build(slot, object);
                if (slot == Slot::feature) ++entry_.features;
                break;
            default: break;
        }
        stack_.push_back(Role::skip);
        return true;
    }

    // Starts collecting one value as a tree. The slot and the starting depth are stored because
    // they are needed again only when the outermost bracket closes.
    bool start_build(Slot slot, bool object) {
        build_slot_ = slot;
        build_value_ = Json();
        build_too_large_.reset();
        // The DOM parser writes into build_value_ by reference, so that member must not be moved
        // or reset while dom_ is alive. The false makes it report errors by return value instead
        // of throwing.
        dom_.emplace(build_value_, false);
        build_depth_ = stack_.size();
        stack_.push_back(Role::build);
        return object ? dom_->start_object(static_cast<std::size_t>(-1)) : dom_->start_array(static_cast<std::size_t>(-1));
    }

    bool leave(bool object) {
        if (stack_.empty()) return fail(not_json_error());
        Role role = stack_.back();
        stack_.pop_back();
        if (role == Role::build) {
            bool ok = object ? dom_->end_object() : dom_->end_array();
            if (!ok) return fail(not_json_error());
            // The build is over when the stack is back at its starting size. A feature under
            // package, list, entry and "features" starts at depth 4; its own brace makes 5 and its
            // geometry 6, and only the pop back to 4 delivers it.
            if (stack_.size() == build_depth_) {
                dom_.reset();
                Json value = std::move(build_value_);
                build_value_ = Json();
                return deliver(build_slot_, std::move(value), std::move(build_too_large_));
            }
            return true;
        }
        // Reached when an entry written as an object closes, by which time all its members have
        // been seen.
        if (role == Role::entry) return end_entry();
        return true;
    }

    JsonInput& input_;
    const PackageFile* accepted_;
    const PackageFeatureSink* sink_;
    // One Role for each open container, innermost last.
    std::vector<Role> stack_;
    // build_key_ holds the header member that deliver stores under; key_ is the last key seen in
    // the package object or an entry.
    std::string key_, build_key_;
    // Keys and strings seen since the start of the file, to be compared with text_number.
    std::uint64_t texts_ = 0;
    std::optional<Dom> dom_;
    Json build_value_;
    Slot build_slot_ = Slot::skip;
    std::size_t build_depth_ = 0;
    std::optional<std::string> build_too_large_;
    EntryState entry_;
    std::size_t entry_index_ = 0;
    // Converted features of the current entry that the sink has not yet received; used in the
    // second pass.
    std::vector<NewFeature> rows_;
};

// The order matters: a failed read also makes the parse fail, so the input's failure is reported
// first, then the reader's own refusal, and the general JSON error only when neither explains it.
Result<void> walk(PackageReader& reader, JsonInput& input) {
    bool parsed = sax_parse_input(input, reader);
    if (input.failure()) return *input.failure();
    if (reader.error) return *reader.error;
    if (!parsed) return not_json_error();
    return input.finish();
}

// Tests the type before the value, so 1.0 and "1" are refused.
bool is_version_one(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
    if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
    return false;
}

}  // namespace

// Turns a zero-based index into the number a user would count: index 0 gives "Source 1 in the
// package".
std::string package_label(const char* what, std::size_t index) {
    return std::string(what) + " " + std::to_string(index + 1) + " in the package";
}

Result<std::string> package_entry_name(const Json& entry, const std::string& label) {
    const Json& name = member_or_null(entry, "name");
    if (!name.is_string()) return entry_error(label, "it has no name");
    // The text is repaired and trimmed before the tests, so a name of blanks counts as none and
    // surrounding blanks do not use up the limit.
    std::string trimmed(trim_white(repair_utf8(name.get_ref<const std::string&>())));
    if (trimmed.empty()) return entry_error(label, "it has no name");
    if (code_point_length(trimmed) > kPackageNameLimit)
        return entry_error(label, "the name is longer than " + std::to_string(kPackageNameLimit) + " characters");
    return trimmed;
}

// Used in both passes, so a feature is judged by the same rules when it is checked and when it is
// stored.
Result<NewFeature> next_package_feature(const std::string& label, std::size_t number, const Json& element) {
    std::string feature_label = label + ", feature " + std::to_string(number);
    auto rows = geojson_items(element);
    if (!rows) {
        std::string message = rows.error().message;
        // geojson_items sees a single element and numbers it 1. That prefix is removed because
        // feature_label already gives the real position, such as feature 7.
        const std::string first = "feature 1: ";
        if (message.rfind(first, 0) == 0) message.erase(0, first.size());
        return entry_error(feature_label, message);
    }
    if (rows->size() != 1) return entry_error(feature_label, "it is not a single feature");
    NewFeature row = std::move(rows->front());
    // The label is a member beside "properties", where the package writer puts it, and replaces
    // the row's label only when it is text.
    const Json& label_value = member_or_null(element, "label");
    if (label_value.is_string()) row.label = label_value.get<std::string>();
    return row;
}

// The geometry is checked first, and its type separately, since a valid point or line is still no
// area. The result holds the listed fields plus the trimmed name.
Result<Json> read_package_area(std::size_t index, const Json& entry) {
    std::string label = package_label("Area", index);
    const Json& geometry = member_or_null(entry, "geometry");
    if (auto r = validate_geojson(geometry); !r) return entry_error(label, r.error().message);
    const Json& type = member_or_null(geometry, "type");
    if (!type.is_string() || (type != "Polygon" && type != "MultiPolygon"))
        return entry_error(label, "an area must be a Polygon or a MultiPolygon");
    auto fields = copy_entry_fields(entry, label, kAreaRules);
    if (!fields) return fields.error();
    auto name = package_entry_name(entry, label);
    if (!name) return name.error();
    (*fields)["name"] = std::move(*name);
    return fields;
}

Result<Json> read_package_preset(std::size_t index, const Json& entry) {
    std::string label = package_label("Preset", index);
    const Json& mapping = member_or_null(entry, "mapping");
    if (auto m = parse_mapping(mapping); !m) return entry_error(label, m.error().message);
    if (!mapping.is_object()) return entry_error(label, "it has no mapping");
    auto fields = copy_entry_fields(entry, label, kPresetRules);
    if (!fields) return fields.error();
    // The format is optional; if present it is known to be text by now, since copy_entry_fields
    // has checked its form.
    if (auto f = fields->find("format"); f != fields->end() && *f != "csv" && *f != "geojson" && *f != "json")
        return entry_error(label, "the format must be csv, geojson or json");
    auto name = package_entry_name(entry, label);
    if (!name) return name.error();
    (*fields)["name"] = std::move(*name);
    return fields;
}

// The checking pass. It walks the whole file before judging anything, because members may come in
// any order and a repeated one replaces the earlier. Format and version are tested before the
// lists, so a foreign file is not blamed for its entries.
Result<PackageFile> read_package(ByteSource& bytes) {
    if (auto r = bytes.rewind(); !r) return r.error();
    std::int64_t rows_read = 0;
    ReadProgress no_progress;
    JsonInput input(bytes, no_progress, rows_read);
    PackageReader reader(input, nullptr, nullptr);
    if (auto r = walk(reader, input); !r) return r.error();
    if (reader.top != PackageReader::Top::object || !reader.format.is_string() || reader.format != "vuo-package")
        return invalid("This file is not a Vuo Zurur package.");
    if (!is_version_one(reader.version))
        return invalid("This package was made by a different version of Vuo Zurur and cannot be read.");
    // The count is tested before the stored error, so an overfull list is reported as such even
    // when one of its entries was also bad.
    if (reader.sources.count > kPackageSourceLimit) return too_many_error(kPackageSourceLimit, "sources");
    if (reader.sources.error) return *reader.sources.error;
    if (reader.aois.count > kPackageAreaLimit) return too_many_error(kPackageAreaLimit, "aois");
    if (reader.aois.error) return *reader.aois.error;
    if (reader.presets.count > kPackagePresetLimit) return too_many_error(kPackagePresetLimit, "presets");
    if (reader.presets.error) return *reader.presets.error;
    if (reader.file.features > kPackageFeatureLimit)
        return invalid("This package holds more than " + std::to_string(kPackageFeatureLimit) +
                       " features. Split it into smaller packages.");
    PackageFile file = std::move(reader.file);
    // Lets read_package_features find the same "sources" member again if the name occurs more than
    // once.
    file.sources_key = reader.sources.key_number;
    return file;
}

// The second pass. The package must come from read_package on the same bytes, because entries are
// matched by position and member number. A failure can come after batches have already gone to the
// sink, so the caller must be ready to undo them.
Result<void> read_package_features(ByteSource& bytes, const PackageFile& package, const PackageFeatureSink& sink) {
    if (auto r = bytes.rewind(); !r) return r.error();
    std::int64_t rows_read = 0;
    ReadProgress no_progress;
    JsonInput input(bytes, no_progress, rows_read);
    PackageReader reader(input, &package, &sink);
    return walk(reader, input);
}

}  // namespace vuo
