#pragma once
// How the columns of a table file become features (the column mapping), and the options a load or a
// preview reads with: the mapping, the CSV separator and the lines to skip, optionally from a saved preset.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

enum class ColumnType : std::uint8_t { int_, float_, bool_, time, text };
const char* column_type_name(ColumnType type);
// Exactly "int", "float", "bool", "time" or "text"; any other spelling is no type.
std::optional<ColumnType> parse_column_type(std::string_view text);

struct PropertiesChoice {
    enum class Kind : std::uint8_t { none, all, list };
    Kind kind = Kind::none;
    std::vector<std::string> names;  // list: as written, untrimmed, in the given order
    bool operator==(const PropertiesChoice&) const = default;
};

struct ImportMapping {
    // Column names, trimmed and never empty.
    std::optional<std::string> lat, lon, wkt, id, label;
    PropertiesChoice properties;
    std::map<std::string, ColumnType> types;
    bool operator==(const ImportMapping&) const = default;
};

inline constexpr std::int64_t kMaxSkipRows = 1000;

struct ImportOptions {
    ImportMapping mapping;
    std::optional<char> delimiter;  // none: the CSV reader finds it
    std::uint32_t skip_rows = 0;
};

// null and {} give the empty mapping; every refusal is invalid "The mapping is not right: ...".
Result<ImportMapping> parse_mapping(const Json& value);
Json mapping_to_json(const ImportMapping& mapping);

// Empty: none; "tab" or the two characters \t: a tab; else one ASCII character other than a line break or
// the double quote.
Result<std::optional<char>> parse_delimiter(std::string_view text);

// The request's preset, mapping, delimiter and skip_rows over the preset's own; the preset is read with
// get_doc for the caller, so its refusal (not found, not allowed) comes back unchanged.
Result<ImportOptions> read_import_options(const Context& ctx, const Json& args);

}  // namespace vuo
