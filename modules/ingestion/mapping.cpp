/*
 * Turns the JSON of a request or a saved preset into checked import options, and a mapping back
 * into JSON. The path starts in read_import_options: it fetches the preset, lays the request's
 * values over it, and passes the result through parse_mapping and parse_delimiter, so a preset's
 * values meet the same checks as a caller's. parse_mapping refuses unknown keys first, then gives
 * the columns, the properties and the types to small helpers that take an absent or null value as
 * not given. The first refusal ends the work and is returned as it is.
 */
#include "modules/ingestion/mapping.h"

#include <array>

#include "kernel/engine/access.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// The first five are the column keys, and parse_mapping pairs them by position with the members of
// ImportMapping; reordering them here alone would put one column's name into another's member. The
// refusal text in parse_mapping lists the same keys by hand.
constexpr std::array<const char*, 7> kMappingKeys = {"lat", "lon", "wkt", "id", "label", "properties", "types"};

Error mapping_error(const std::string& message) { return invalid("The mapping is not right: " + message); }

// An absent or null key gives an empty optional, and " lat " gives "lat". A text of white space
// alone is refused like a number would be, so a column is left out by null or by omission, not by
// "".
Result<std::optional<std::string>> mapping_column(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (it->is_string()) {
        auto name = trim_white(it->get_ref<const std::string&>());
        if (!name.empty()) return std::optional<std::string>{std::string(name)};
    }
    return mapping_error("\"" + std::string(key) + "\" must be the name of a column.");
}

// An absent or null value keeps Kind::none. An empty array is something else: it gives Kind::list
// with no names.
Result<PropertiesChoice> mapping_properties(const Json& object) {
    PropertiesChoice choice;
    auto it = object.find("properties");
    if (it == object.end() || it->is_null()) return choice;
    // Only the bare text "*" means all columns. In an array, ["*"] asks for one column named "*".
    if (it->is_string() && it->get_ref<const std::string&>() == "*") {
        choice.kind = PropertiesChoice::Kind::all;
        return choice;
    }
    if (!it->is_array())
        return mapping_error("\"properties\" must be a list of column names, or \"*\" for all of them.");
    choice.kind = PropertiesChoice::Kind::list;
    for (const auto& name : *it) {
        if (!name.is_string()) return mapping_error("\"properties\" must be a list of column names.");
        choice.names.push_back(name.get<std::string>());
    }
    return choice;
}

// Column names are kept exactly as given here, without the trimming that mapping_column does.
Result<std::map<std::string, ColumnType>> mapping_types(const Json& object) {
    std::map<std::string, ColumnType> types;
    auto it = object.find("types");
    if (it == object.end() || it->is_null()) return types;
    if (!it->is_object()) return mapping_error("\"types\" must list a type for each column.");
    for (const auto& [column, type] : it->items()) {
        // Stays empty for a value that is not a text as well as for an unknown word, so both end
        // in the same refusal.
        std::optional<ColumnType> parsed;
        if (type.is_string()) parsed = parse_column_type(type.get_ref<const std::string&>());
        if (!parsed) return mapping_error("the type of \"" + column + "\" must be int, float, bool, text or time.");
        types.emplace(column, *parsed);
    }
    return types;
}

// A whole number that fits 64 bits, as JSON holds it; fractions and texts are not given.
std::optional<std::int64_t> whole_number(const Json& value) {
    // The JSON library counts unsigned numbers as integers too, so they are left to the next test.
    // There a value such as 9223372036854775808 is turned down instead of wrapping to a negative
    // number.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
}

}  // namespace

// Must stay the inverse of parse_column_type: mapping_to_json writes these words and parse_mapping
// reads them.
const char* column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::int_: return "int";
        case ColumnType::float_: return "float";
        case ColumnType::bool_: return "bool";
        case ColumnType::time: return "time";
        case ColumnType::text: return "text";
    }
    // Reached only by a value outside the enumerators.
    return "text";
}

std::optional<ColumnType> parse_column_type(std::string_view text) {
    if (text == "int") return ColumnType::int_;
    if (text == "float") return ColumnType::float_;
    if (text == "bool") return ColumnType::bool_;
    if (text == "time") return ColumnType::time;
    if (text == "text") return ColumnType::text;
    return std::nullopt;
}

Result<ImportMapping> parse_mapping(const Json& value) {
    ImportMapping mapping;
    if (value.is_null()) return mapping;
    if (!value.is_object())
        return mapping_error("it must be an object such as {\"lat\": \"latitude\", \"lon\": \"longitude\"}.");
    // Keys before values, so an unknown key is named even beside a bad value.
    for (const auto& [key, unused] : value.items()) {
        bool known = false;
        for (const char* k : kMappingKeys) known = known || key == k;
        if (!known)
            return mapping_error("\"" + key +
                                 "\" is not something a mapping can say. Use: lat, lon, wkt, id, label, properties, types.");
    }
    // In the order of the first five entries of kMappingKeys. The array, the keys and the loop's
    // bound of 5 have to change together.
    std::optional<std::string>* columns[] = {&mapping.lat, &mapping.lon, &mapping.wkt, &mapping.id, &mapping.label};
    for (std::size_t i = 0; i < 5; ++i) {
        auto column = mapping_column(value, kMappingKeys[i]);
        if (!column) return column.error();
        *columns[i] = std::move(*column);
    }
    auto properties = mapping_properties(value);
    if (!properties) return properties.error();
    mapping.properties = std::move(*properties);
    auto types = mapping_types(value);
    if (!types) return types.error();
    mapping.types = std::move(*types);
    return mapping;
}

// Members that are not set are left out, so parse_mapping over the result gives back a mapping
// equal to the one it produced before.
Json mapping_to_json(const ImportMapping& mapping) {
    Json out = Json::object();
    const std::pair<const char*, const std::optional<std::string>*> columns[] = {
        {"lat", &mapping.lat}, {"lon", &mapping.lon}, {"wkt", &mapping.wkt}, {"id", &mapping.id}, {"label", &mapping.label}};
    for (const auto& [key, column] : columns)
        if (*column) out[key] = **column;
    if (mapping.properties.kind == PropertiesChoice::Kind::all) out["properties"] = "*";
    if (mapping.properties.kind == PropertiesChoice::Kind::list) out["properties"] = mapping.properties.names;
    if (!mapping.types.empty()) {
        Json types = Json::object();
        for (const auto& [column, type] : mapping.types) types[column] = column_type_name(type);
        out["types"] = std::move(types);
    }
    return out;
}

// An empty optional is a success that means no choice was made. The two-character form is a
// backslash followed by the letter t; a real tab character passes through the general path below.
Result<std::optional<char>> parse_delimiter(std::string_view text) {
    if (text.empty()) return std::optional<char>{};
    if (text == "\\t" || text == "tab") return std::optional<char>{'\t'};
    if (!valid_utf8(text) || code_point_length(text) != 1)
        return invalid("The separator must be one character, such as a comma, a semicolon or \"tab\".");
    // One code point may still be several bytes: "é" passes the length test, but its first byte is
    // 0xC3 and is refused here. The unsigned type matters, since a signed char would never reach
    // 0x80.
    auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80 || c == '\n' || c == '\r' || c == '"')
        return invalid("That character cannot be used as a separator. Try a comma, a semicolon, a tab or a bar.");
    return std::optional<char>{static_cast<char>(c)};
}

Result<ImportOptions> read_import_options(const Context& ctx, const Json& args) {
    // Both lookups return references, so the null they fall back on has to outlive them.
    static const Json kNull;
    auto arg = [&](const char* name) -> const Json& {
        if (!args.is_object()) return kNull;
        auto it = args.find(name);
        return it == args.end() ? kNull : *it;
    };
    std::optional<Document> preset;
    // A preset that is not a text counts as none given.
    if (arg("preset").is_string()) {
        auto doc = get_doc(ctx, "mapping_presets", arg("preset").get<std::string>());
        if (!doc) return doc.error();
        preset = std::move(*doc);
    }
    // The references handed out point into the preset held above, which therefore stays in place
    // until the options are complete.
    auto preset_field = [&](const char* name) -> const Json& {
        if (!preset || !preset->data.is_object()) return kNull;
        auto it = preset->data.find(name);
        return it == preset->data.end() ? kNull : *it;
    };

    const Json& asked = arg("mapping");
    Json mapping_value;
    if (asked.is_null()) {
        mapping_value = preset_field("mapping");
    } else if (asked.is_object()) {
        // The merge is one level deep: a "types" in the request replaces the preset's whole
        // "types". With a preset of {"lat": "y", "lon": "x"} and a request of {"lat": "north",
        // "lon": null}, the result has lat "north" and no lon, so null is how a caller drops a
        // preset's column.
        mapping_value = preset_field("mapping").is_object() ? preset_field("mapping") : Json::object();
        for (const auto& [key, value] : asked.items()) mapping_value[key] = value;
    } else {
        // Neither null nor an object: passed on unchanged so that parse_mapping refuses it.
        mapping_value = asked;
    }
    ImportOptions options;
    // Checked after the merge, so a bad preset value that the request overrides causes no refusal.
    auto mapping = parse_mapping(mapping_value);
    if (!mapping) return mapping.error();
    options.mapping = std::move(*mapping);

    const Json* delimiter = nullptr;
    // An empty text in the request still wins over the preset: it parses to no separator, which
    // hands the choice back to the CSV reader.
    if (arg("delimiter").is_string()) delimiter = &arg("delimiter");
    else if (preset_field("delimiter").is_string()) delimiter = &preset_field("delimiter");
    if (delimiter) {
        auto parsed = parse_delimiter(delimiter->get_ref<const std::string&>());
        if (!parsed) return parsed.error();
        options.delimiter = *parsed;
    }

    std::optional<std::int64_t> skip = whole_number(arg("skip_rows"));
    // Only a request without a whole number falls back to the preset. With 3 in the preset, 2.5 in
    // the request gives 3, while -1 is kept and refused by the range check below.
    if (!skip) skip = whole_number(preset_field("skip_rows"));
    if (skip && (*skip < 0 || *skip > kMaxSkipRows))
        return invalid("The number of rows to skip must be between 0 and " + std::to_string(kMaxSkipRows) + ".");
    // The range check above is what makes the narrowing to 32 bits lossless.
    options.skip_rows = skip ? static_cast<std::uint32_t>(*skip) : 0;
    return options;
}

}  // namespace vuo
