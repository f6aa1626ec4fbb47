/*
 * Defines the built-in kinds of model with their setting schemas, keeps the stored copies in step
 * with them, and checks the settings people give. Installing reads the stored kinds in one go,
 * compares schemas as text, creates what is missing and updates what differs. The settings check
 * takes any such schema and a set of values, and returns a new set with defaults filled in and
 * numbers in one form. The pixel size and label map functions cover what a schema cannot say: how
 * settings relate to each other, to categories and to a picture.
 */
#include "modules/models/params.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "kernel/db/database.h"
#include "kernel/db/json_member.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "modules/models/image_params.h"
#include "modules/models/pixel_job.h"

namespace vuo {

// The base of a schema element: `check_model_params` matches a value to it by `name`, and
// `stored_setting_value` picks the test by `kind`. `help` takes no part in the checks.
Json schema_field(const std::string& name, const std::string& kind, const std::string& help) {
    return Json{{"name", name}, {"kind", kind}, {"help", help}};
}

namespace {

// A setting with extra keys laid over it; the keys' number forms are kept exactly as written here.
Json setting(const std::string& name, const std::string& kind, const std::string& help, Json extra = Json::object()) {
    Json field = schema_field(name, kind, help);
    for (auto& item : extra.items()) field[item.key()] = item.value();
    return field;
}

ArchitectureRecord rules_architecture() {
    return {"rules", "Rules", "classification",
            "A list of conditions you write yourself, such as area > 100 && kind == \"farm\". The first condition that "
            "is true gives the label; if none is true the default label is used. Nothing is learned, so it is ready to "
            "use as soon as it is saved. Good for clear business rules; it will not discover patterns on its own.",
            false, false,
            Json::array({
                setting("rules", "list", "Conditions in order, each as {\"if\": \"area > 100\", \"label\": \"big\"}",
                        {{"default", Json::array()}}),
                setting("default", "text", "The label when no condition is true", {{"default", "other"}}),
            })};
}

// This kind learns without answers, so its two flags differ. The bounds of `k` are integers and
// those of `max_iter` floats; they compare alike but are written out as 2 and 1.0, so changing
// only the form makes the stored schema count as different and be updated.
ArchitectureRecord kmeans_architecture() {
    return {"kmeans", "Groups (k-means)", "clustering",
            "Finds natural groups in number columns and puts each feature in the nearest group. You choose how many "
            "groups. It needs no answers to learn from. It works best on round, similar-sized groups and is sensitive "
            "to columns with very different scales unless they are standardised.",
            false, true,
            Json::array({
                setting("k", "int", "How many groups to find (2 to 50)", {{"min", 2}, {"max", 50}, {"required", true}}),
                setting("max_iter", "int", "The most rounds of refining the groups",
                        {{"default", 100}, {"min", 1.0}, {"max", 1000.0}}),
                setting("standardize", "bool", "Put every column on the same scale first", {{"default", true}}),
            })};
}

// Shared by the linear and the logistic kind, so a change here alters both schemas.
Json l2_setting() {
    return setting("l2", "float", "How strongly to keep the weights small (0 is none)",
                   {{"default", 0.0}, {"min", 0.0}, {"max", 1000000.0}});
}

ArchitectureRecord linear_architecture() {
    return {"linear", "Linear regression", "regression",
            "Predicts a number as a weighted sum of number columns, fitted to the answers you provide. Fast and easy to "
            "explain. It only captures straight-line relationships and breaks down when two columns repeat each other.",
            true, true, Json::array({l2_setting()})};
}

ArchitectureRecord logistic_architecture() {
    return {"logistic", "Logistic classifier", "classification",
            "Learns to tell labels apart from number columns, and says how confident it is. It draws straight dividing "
            "lines, so it suits labels that can be separated that way and may struggle with tangled patterns.",
            true, true,
            Json::array({
                setting("learning_rate", "float", "How big each learning step is",
                        {{"default", 0.1}, {"min", 0.000001}, {"max", 10.0}}),
                setting("epochs", "int", "How many passes over the data", {{"default", 300}, {"min", 1.0}, {"max", 10000.0}}),
                l2_setting(),
            })};
}

ArchitectureRecord nearest_architecture() {
    return {"nearest", "Nearest neighbours", "classification",
            "Gives a feature the label most common among the most similar examples it has seen. No assumptions about "
            "the shape of the pattern. It keeps at most 5,000 examples, so it is slower and less exact on very large "
            "data.",
            true, true,
            Json::array({setting("k", "int", "How many similar examples vote", {{"default", 5}, {"min", 1.0}, {"max", 100.0}})})};
}

// Only `file` has to be given. `format` becomes "other" when left out, while `notes` and `url`
// have no default and are then absent from the checked settings.
ArchitectureRecord model_file_architecture() {
    return {"model_file", "A model file made elsewhere", "custom",
            "A model you trained somewhere else (ONNX, pickle, PyTorch, TensorFlow or another file). Vuo Zurur keeps it, "
            "versions it, exports it and shares it like any model, but cannot run it itself. To get answers, give it "
            "the address of a model service that runs it.",
            false, false,
            Json::array({
                setting("file", "file", "The stored model file", {{"required", true}}),
                setting("format", "enum", "What kind of file it is",
                        {{"default", "other"}, {"values", {"onnx", "pickle", "pytorch", "tensorflow", "other"}}}),
                setting("notes", "text", "Anything people should know about this file"),
                setting("url", "text", "Optional: the public web address of a model service that runs this model"),
            })};
}

// Given only a `url`, the check returns it with `batch_size` 50, `timeout_secs` 30 and an empty
// `input_columns`. A timeout of 120 passes and 121 is refused.
ArchitectureRecord remote_architecture() {
    return {"remote", "Your own model service", "any",
            "Sends your features to a model service that you host and uses its answers. Vuo Zurur does not train or run "
            "the model itself. The service must accept {\"inputs\": [...]} and answer {\"outputs\": [...]} with one "
            "answer per input.",
            false, false,
            Json::array({
                setting("url", "text", "The public web address of your model service", {{"required", true}}),
                setting("batch_size", "int", "How many features to send in one request",
                        {{"default", 50}, {"min", 1.0}, {"max", 1000.0}}),
                setting("timeout_secs", "int", "How long to wait for each answer, in seconds (at most 120)",
                        {{"default", 30}, {"min", 1.0}, {"max", 120.0}}),
                setting("input_columns", "list",
                        "Properties to send when the model has no input features chosen (empty sends them all)",
                        {{"default", Json::array()}}),
            })};
}

}  // namespace

// The three pixel sizes have no default, so a model that gives none simply has no limits. Each is
// bounded on its own here; their order among themselves is tested in `check_gsd_and_label_map`.
Json gsd_param_fields() {
    const Json pixel_bounds = {{"min", 0.001}, {"max", 100000.0}};
    return Json::array({
        setting("family", "text", "The family the model belongs to, such as yolov8. Shown on the Models screen"),
        setting("model_type", "enum",
                "The kind of picture the model was made for: optical (ordinary colour pictures) or sar (radar)",
                {{"default", "optical"}, {"values", {"optical", "sar"}}}),
        setting("min_gsd_m", "float", "The smallest ground pixel size, in metres, the model was made for", pixel_bounds),
        setting("max_gsd_m", "float", "The largest ground pixel size, in metres, the model was made for", pixel_bounds),
        setting("default_gsd_m", "float", "The ground pixel size, in metres, the model works best at", pixel_bounds),
        setting("label_map", "object",
                "Which category each label of the model means: {\"car\": \"<category id>\"}. Results get the "
                "category's id, name and colour",
                {{"default", Json::object()}}),
    });
}

// Stored kinds are matched to these records by `name`, so names must be unique and stable: a
// renamed record is created as a new kind and the row with the old name stays.
std::vector<ArchitectureRecord> builtin_architectures() {
    return {rules_architecture(),  kmeans_architecture(),     linear_architecture(),
            logistic_architecture(), nearest_architecture(),  model_file_architecture(),
            image_model_param_schema(), pixel_classifier_architecture(), remote_architecture()};
}

namespace {

// A record beside its schema as `dump` writes it, which is the form stored texts are compared
// with.
struct InstalledRecord {
    ArchitectureRecord record;
    std::string schema_text;
};

// The table is constant: built and written out once per process, not at every open.
const std::vector<InstalledRecord>& installed_records() {
    static const std::vector<InstalledRecord> records = [] {
        std::vector<InstalledRecord> out;
        for (ArchitectureRecord& record : builtin_architectures()) {
            // Taken before the record is moved from on the next line.
            std::string text = record.param_schema.dump();
            out.push_back({std::move(record), std::move(text)});
        }
        return out;
    }();
    return records;
}

// Every stored kind in one read, oldest first: the same answers as a look-up by name with limit 1 per
// record, without scanning the catalogue nine times at every engine open. Each row's name and schema are
// read from its stored text here; SQLite's JSON functions parsed each text anew for every one of them, which
// cost more than the rest of the open's reads of the catalogue.
const std::string kStoredArchitectureTexts =
    "SELECT id, data FROM docs WHERE kind = 'architectures' ORDER BY created_at ASC, rowid ASC";
// What a row that reader does not answer for is read with instead.
const std::string kStoredArchitectures =
    "SELECT id, json_extract(data, '$.name'), json_type(data, '$.param_schema'), json_extract(data, '$.param_schema') "
    "FROM docs WHERE kind = 'architectures' AND json_type(data, '$.name') = 'text' ORDER BY created_at ASC, rowid ASC";

// One stored kind, cut down to what the comparison needs and filled the same way by both readers.
struct StoredKind {
    std::string id;
    std::string name;
    std::optional<std::string> schema;  // the text of an object or a list; none for anything else
};

// None when a row needs SQLite's own reading.
std::optional<std::vector<StoredKind>> stored_kinds_from_texts(std::vector<SqlRow>& rows) {
    using Type = JsonMember::Type;
    // A single row this reader cannot answer for gives up the whole list, not just that row, so
    // the result always comes from one reader and keeps the query's order.
    std::vector<StoredKind> out;
    for (SqlRow& row : rows) {
        auto* id = std::get_if<std::string>(&row.at(0));
        auto* text = std::get_if<std::string>(&row.at(1));
        if (!id || !text) return std::nullopt;
        static constexpr std::string_view kNames[] = {"name", "param_schema"};
        JsonMember found[2];
        if (!find_top_level_members(*text, kNames, found)) return std::nullopt;
        const JsonMember* name = &found[0];
        const JsonMember* schema = &found[1];
        // A row whose name is not text is passed over, just as the other query leaves it out in
        // its WHERE clause.
        if (name->type != Type::text) continue;
        if (!name->plain) return std::nullopt;
        // `raw` still has its quotes: "rules" with them is 7 characters, and the 5 from position 1
        // are the name.
        StoredKind kind{*id, std::string(name->raw.substr(1, name->raw.size() - 2)), std::nullopt};
        if (schema->type == Type::object || schema->type == Type::list) {
            // A schema that is not marked plain could not be compared as it stands, so it too
            // sends the whole read to SQLite.
            if (!schema->plain) return std::nullopt;
            kind.schema = std::string(schema->raw);
        }
        out.push_back(std::move(kind));
    }
    return out;
}

// Tries the cheaper reader first and runs the second query only when that one declines. Both
// queries sort alike, which `oldest_named` relies on.
Result<std::vector<StoredKind>> stored_kinds(Engine& engine) {
    auto texts = db_query_rows(*engine.db, kStoredArchitectureTexts, {});
    if (!texts) return texts.error();
    if (auto read = stored_kinds_from_texts(*texts)) return std::move(*read);
    auto rows = db_query_rows(*engine.db, kStoredArchitectures, {});
    if (!rows) return rows.error();
    std::vector<StoredKind> out;
    for (SqlRow& row : *rows) {
        auto* id = std::get_if<std::string>(&row.at(0));
        auto* name = std::get_if<std::string>(&row.at(1));
        if (!id || !name) continue;
        StoredKind kind{*id, *name, std::nullopt};
        auto* type = std::get_if<std::string>(&row.at(2));
        // The type column is needed because `json_extract` returns an object, a list and a plain
        // string all as text. SQLite's word for a list is "array".
        if (type && (*type == "object" || *type == "array"))
            if (auto* text = std::get_if<std::string>(&row.at(3))) kind.schema = std::move(*text);
        out.push_back(std::move(kind));
    }
    return out;
}

// Rows come oldest first, so the first match is the oldest. If two kinds share a name, the younger
// is neither compared nor changed. The pointer is good only as long as `stored` is left alone.
const StoredKind* oldest_named(const std::vector<StoredKind>& stored, const std::string& name) {
    for (const StoredKind& kind : stored)
        if (kind.name == name) return &kind;
    return nullptr;
}

// Texts, not values: the JSON type holds the integer 1 equal to the float 1.0, but the form is data. A text
// written in another layout is read and written out again before it is compared.
bool same_schema(const StoredKind& stored, const std::string& wanted) {
    // A missing schema, or one that is no object or list, counts as different and so gets written.
    if (!stored.schema) return false;
    if (*stored.schema == wanted) return true;
    // Parsing is told not to throw; unreadable text comes back discarded and counts as different.
    // Writing out again drops spaces and sorts members, so {"b": 1, "a": 2} equals {"a":2,"b":1},
    // while 1 and 1.0 still differ.
    Json parsed = Json::parse(*stored.schema, nullptr, false);
    return !parsed.is_discarded() && parsed.dump() == wanted;
}

}  // namespace

// Stops at the first failure and returns it. Each record is judged by what is stored, so a later
// run skips the ones already in place and goes on with the rest.
Result<void> install_builtin_architectures(const Context& ctx) {
    auto stored = stored_kinds(*ctx.engine);
    if (!stored) return stored.error();
    for (const InstalledRecord& entry : installed_records()) {
        const ArchitectureRecord& record = entry.record;
        const StoredKind* found = oldest_named(*stored, record.name);
        if (!found) {
            Json data = {{"name", record.name},          {"title", record.title},
                         {"task", record.task},          {"description", record.description},
                         {"param_schema", record.param_schema}, {"needs_target", record.needs_target},
                         {"trainable", record.trainable}, {"builtin", true}};
            if (auto made = create_doc(ctx, "architectures", std::move(data)); !made) return made.error();
            continue;
        }
        if (same_schema(*found, entry.schema_text)) continue;
        // Only the schema and the description are renewed; the title, task and flags keep their
        // stored values. The schema is also the only trigger, so a new description alone is not
        // written until the schema changes as well.
        Json change = {{"param_schema", record.param_schema}, {"description", record.description}};
        if (auto changed = update_doc(ctx, "architectures", found->id, std::move(change)); !changed)
            return changed.error();
    }
    return {};
}

namespace {

std::string setting_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

Error settings_not_an_object() { return invalid("the settings must be a set of names and values"); }

Error not_a_setting(const std::string& key, const std::vector<std::string>& names) {
    return invalid("`" + key + "` is not a setting of this kind of model. Its settings are: " + setting_names(names));
}

Error setting_required(const std::string& name) { return invalid("the setting `" + name + "` is required"); }

Error setting_must_be(const std::string& name, const std::string& what) {
    return invalid("the setting `" + name + "` must be " + what);
}

// At least one bound must be given, since the last line reads `high` without a test.
// `check_bounds` keeps to this by calling only after a bound was crossed.
std::string range_phrase(const Json* low, const Json* high) {
    if (low && high)
        return "between " + plain_decimal_text(low->get<double>()) + " and " + plain_decimal_text(high->get<double>());
    if (low) return "at least " + plain_decimal_text(low->get<double>());
    return "at most " + plain_decimal_text(high->get<double>());
}

// A bound that is not a number reads as no bound. The pointer looks into `object`, which must
// outlive it unchanged.
const Json* number_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? &*it : nullptr;
}

// Both ends are allowed: for a `k` from 2 to 50, the values 2 and 50 pass and 51 is refused. The
// message names the whole range, whichever end was crossed.
Result<void> check_bounds(const Json& element, const std::string& name, double value) {
    const Json* low = number_member(element, "min");
    const Json* high = number_member(element, "max");
    if ((low && value < low->get<double>()) || (high && value > high->get<double>()))
        return setting_must_be(name, range_phrase(low, high));
    return {};
}

// Counts 3.0 as whole and 3.5 as not. Infinity equals its own floor, so it has to be ruled out
// separately.
bool is_whole_number(const Json& value) {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    double d = value.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

// Values beyond the signed 64-bit range clamp to its ends.
std::int64_t clamped_integer(const Json& value) {
    // Comes first because `is_number_integer` is true for unsigned values as well, and reading one
    // above the signed range as signed would turn it negative.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // Expects a value that passed `is_whole_number`: a NaN would fail both range tests below and
    // reach the cast.
    double d = value.get<double>();
    // 2^63 is the first double above the range; every double below it converts exactly.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Casting a double outside the range is undefined, so both ends are settled before the cast.
    // The lower end is itself a valid value, and the equal case returns exactly that.
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Tests one value by its element's `kind` and returns the form to be stored. Only numbers may
// change form; the other kinds return the value as given. Defaults pass through here too.
Result<Json> stored_setting_value(const Json& element, const std::string& name, const Json& value) {
    auto kind_it = element.find("kind");
    // An element without a text `kind` is taken as "float". A kind none of the tests below knows
    // ends the same way, because the number check is what remains at the end.
    const std::string kind = kind_it != element.end() && kind_it->is_string() ? kind_it->get<std::string>() : "float";
    if (kind == "bool") {
        if (!value.is_boolean()) return setting_must_be(name, "true or false");
        return value;
    }
    if (kind == "text" || kind == "file") {
        // Blank text is refused for optional settings as well; to leave one unset, the caller
        // omits it or gives null.
        if (!value.is_string() || is_blank(value.get_ref<const std::string&>())) return setting_must_be(name, "some text");
        return value;
    }
    if (kind == "enum") {
        // An element without a list of `values` matches nothing, so any value given for it is
        // refused.
        auto values = element.find("values");
        if (value.is_string() && values != element.end() && values->is_array())
            for (const Json& choice : *values)
                if (choice.is_string() && choice.get_ref<const std::string&>() == value.get_ref<const std::string&>())
                    return value;
        return setting_must_be(name, "one of the listed choices");
    }
    if (kind == "list") {
        if (!value.is_array()) return setting_must_be(name, "a list");
        return value;
    }
    if (kind == "object") {
        if (!value.is_object()) return setting_must_be(name, "a set of names and values");
        return value;
    }
    if (kind == "any") return value;
    if (kind == "int") {
        if (!value.is_number() || !is_whole_number(value)) return setting_must_be(name, "a whole number");
        // Bounds are tested before clamping, so 1e300 against a maximum of 100 is an error and not
        // a silently reduced value. Clamping shows only where the bounds leave room for it.
        if (auto r = check_bounds(element, name, value.get<double>()); !r) return r.error();
        // Stored as an integer whatever form came in: 3.0 becomes 3.
        return Json(clamped_integer(value));
    }
    if (!value.is_number()) return setting_must_be(name, "a number");
    if (auto r = check_bounds(element, name, value.get<double>()); !r) return r.error();
    // Stored as a float whatever form came in: 1 becomes 1.0.
    return Json(value.get<double>());
}

}  // namespace

// Works in two passes: the first gathers the schema's names and refuses strangers, the second
// builds the result from given values and defaults. The first fault ends it, so a caller sees one
// error at a time. For k-means, {"k": 3.0} returns `k` 3, `max_iter` 100 and `standardize` true;
// an empty set fails because `k` is required.
Result<Json> check_model_params(const Json& schema, const Json& given_in) {
    static const Json kNoSettings = Json::object();
    if (!given_in.is_null() && !given_in.is_object()) return settings_not_an_object();
    // Null stands for no settings, so a kind without required settings accepts it and gets its
    // defaults.
    const Json& given = given_in.is_null() ? kNoSettings : given_in;

    static const Json kNoSchema = Json::array();
    const Json& elements = schema.is_array() ? schema : kNoSchema;
    std::vector<std::string> names;
    std::set<std::string> known;
    for (const Json& element : elements) {
        if (!element.is_object()) continue;
        auto name = element.find("name");
        // Elements without a text name are left out, so they neither allow a key nor show up in
        // the list of an error message.
        if (name == element.end() || !name->is_string()) continue;
        names.push_back(name->get<std::string>());
        known.insert(names.back());
    }
    // Object members iterate in ascending byte order, so the first stranger is the one that sorts first.
    for (const auto& item : given.items())
        if (!known.count(item.key())) return not_a_setting(item.key(), names);

    Json result = Json::object();
    for (const Json& element : elements) {
        static const Json kNoKeys = Json::object();
        // An element that is no object is treated as an empty one: it has no name, no default and
        // no `required`, and is passed over without an error.
        const Json& e = element.is_object() ? element : kNoKeys;
        auto name_it = e.find("name");
        const std::string name = name_it != e.end() && name_it->is_string() ? name_it->get<std::string>() : "";
        const Json* value = nullptr;
        // A given null counts as not given, so it falls through to the default and then to the
        // `required` test.
        if (auto g = given.find(name); g != given.end() && !g->is_null()) value = &*g;
        else if (auto d = e.find("default"); d != e.end() && !d->is_null()) value = &*d;
        if (!value) {
            auto required = e.find("required");
            // Reached only when there is no default either, so `required` has no effect on a
            // setting that has one.
            if (required != e.end() && required->is_boolean() && required->get<bool>()) return setting_required(name);
            continue;
        }
        // Defaults meet the same rules as given values: one outside its own bounds would fail each
        // call that leaves the setting out.
        auto stored = stored_setting_value(e, name, *value);
        if (!stored) return stored.error();
        result[name] = std::move(*stored);
    }
    return result;
}

namespace {

// Reads one optional limit. Settings that are no object and a key that is no number both give
// nothing, which lets the callers skip that comparison.
std::optional<double> counted_number(const Json& settings, const char* key) {
    if (!settings.is_object()) return std::nullopt;
    const Json* value = number_member(settings, key);
    if (!value) return std::nullopt;
    return value->get<double>();
}

}  // namespace

// Each comparison runs only when both of its sizes are there. With just `min_gsd_m` 0.5 given, a
// `default_gsd_m` of 0.3 is refused and 2 is accepted. The label map is checked after the sizes,
// and the first bad label ends the check.
Result<void> check_gsd_and_label_map(const Context& ctx, const Json& settings) {
    auto low = counted_number(settings, "min_gsd_m");
    auto high = counted_number(settings, "max_gsd_m");
    auto best = counted_number(settings, "default_gsd_m");
    if (low && high && *low > *high)
        return invalid("`min_gsd_m` is larger than `max_gsd_m`. The smallest pixel size must not be above the largest");
    if (best && ((low && *best < *low) || (high && *best > *high)))
        return invalid("`default_gsd_m` must lie between `min_gsd_m` and `max_gsd_m`");
    if (!settings.is_object()) return {};
    auto map = settings.find("label_map");
    if (map == settings.end() || !map->is_object()) return {};
    for (const auto& item : map->items()) {
        const Json& id = item.value();
        if (!id.is_string() || is_blank(id.get_ref<const std::string&>()))
            return invalid("the category for the label `" + item.key() + "` must be a category id");
        // Whatever keeps the caller from the category (missing, hidden, not permitted) reads the same.
        if (auto category = get_doc(ctx, "categories", id.get<std::string>()); !category)
            return invalid("the category for the label `" + item.key() +
                           "` was not found, or you may not use it. Choose another category");
    }
    return {};
}

namespace {

// Three decimals, then no trailing zeros and no trailing point: 0.5, 10, 0.333.
std::string warning_number(double value) {
    // The largest double has 309 digits before the point; with a sign, the point and three
    // decimals that is 314 characters, so 400 is enough.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    if (ec != std::errc()) return "0";
    std::string text(buf, end);
    // The loop stops at the point, which then goes by itself: 0.0004 is written as 0.000, becomes
    // "0." and ends as "0".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

}  // namespace

// Gives a text only when the picture lies more than 2 percent outside the model's range. For
// limits of 0.5 and 2 the edges are 0.49 and 2.04, so 0.495 passes silently and 0.48 is reported.
// It only warns and stops nothing itself.
std::optional<std::string> gsd_mismatch_warning(const Json& settings, double pixel_size_m) {
    // A pixel size that is zero, negative or not finite cannot be compared, so it gives no
    // warning.
    if (!std::isfinite(pixel_size_m) || pixel_size_m <= 0) return std::nullopt;
    auto low = counted_number(settings, "min_gsd_m");
    auto high = counted_number(settings, "max_gsd_m");
    bool outside = false;
    std::string range;
    if (low) {
        // The tolerance widens the range at both ends, but the message quotes the limits as they
        // are set. A missing upper limit leaves only the lower one to test.
        outside = pixel_size_m < 0.98 * *low || (high && pixel_size_m > 1.02 * *high);
        range = high ? "from " + warning_number(*low) + " to " + warning_number(*high) + " m"
                     : "of " + warning_number(*low) + " m or more";
    } else if (high) {
        outside = pixel_size_m > 1.02 * *high;
        range = "of " + warning_number(*high) + " m or less";
    }
    // With neither limit set, `outside` is still false and `range` empty, so the sentence below is
    // never built without a range.
    if (!outside) return std::nullopt;
    return "This picture has pixels " + warning_number(pixel_size_m) + " m wide, but the model was made for pixels " +
           range + ". It ran anyway, but the answers may be less reliable.";
}

}  // namespace vuo
