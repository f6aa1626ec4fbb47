/*
 * Turns the cells of a table into features in two stages. plan_rows resolves the mapping's column
 * names to positions once, guessing those left out, and convert_row then applies that plan to one
 * row at a time. A mapping that does not fit the file is an Error and ends the read, while a bad
 * cell only makes convert_row return false with a message, which RowErrors counts.
 * table_to_features runs both stages over a table in memory, profiling the columns first because
 * the plan needs their types.
 */
#include <cmath>

#include "kernel/datetime.h"
#include "kernel/features/geometry_text.h"
#include "kernel/numbers.h"
#include "kernel/text.h"
#include "kernel/validate/validate.h"
#include "kernel/wkt/wkt.h"
#include "modules/ingestion/table_rows.h"

namespace vuo {

namespace {

// Folds A to Z only and compares other bytes exactly, so "LAT" equals "lat" but "É" differs from
// "é". guess_column folds the full Unicode range instead.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Keeps two cases apart: no name given is a success without a position, while a name that matches
// no column is an error.
Result<std::optional<std::size_t>> find_if_set(const std::vector<std::string>& columns,
                                               const std::optional<std::string>& name) {
    if (!name) return std::optional<std::size_t>{};
    auto found = find_column(columns, *name);
    if (!found) return found.error();
    return std::optional<std::size_t>{*found};
}

// cell_at hands out references to this cell, so it has to outlive every call.
const Cell kNullCell{};

// Rows may be shorter than the column list: position 5 in a row of 3 cells gives the null cell
// instead of a read past the array.
const Cell& cell_at(const Cell* cells, std::size_t n, std::size_t i) { return i < n ? cells[i] : kNullCell; }

// The text a cell is read from: a text cell as it is, any other value as compact JSON.
bool blank_cell(const Cell& c) { return c.is_null || (!c.json && is_blank(c.text)); }

// The property's value, or false with the message of a cell that does not fit the type.
bool read_table_cell(const Cell& cell, const PropertyColumn& column, bool decimal_comma, Json& out, std::string& why) {
    // A blank cell fits every type and becomes null, so even a column with an explicit type does
    // not refuse a row for an empty cell.
    if (blank_cell(cell)) {
        out = nullptr;
        return true;
    }
    const Json* j = cell.json;
    auto text = [&] { return j ? j->dump() : std::string(cell.text); };
    // The text to read a value from, without a copy for a text cell.
    std::string dumped;
    // For a JSON cell the view points into dumped, which is why that string is declared outside
    // the lambda. Another call overwrites it.
    auto view = [&]() -> std::string_view {
        if (!j) return cell.text;
        dumped = j->dump();
        return dumped;
    };
    auto fail = [&](const char* kind) {
        why = "\"" + text() + "\" is not " + kind;
        return false;
    };
    switch (column.type) {
        case ColumnType::int_: {
            // Has to come before the is_number_integer test, which is also true for unsigned
            // values; there a number above INT64_MAX would turn negative.
            if (j && j->is_number_unsigned()) {
                if (j->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return fail("a whole number");
                out = static_cast<std::int64_t>(j->get<std::uint64_t>());
                return true;
            }
            if (j && j->is_number_integer()) {
                out = j->get<std::int64_t>();
                return true;
            }
            if (j && j->is_number_float()) {
                double v = j->get<double>();
                // 3.0 is stored as 3 and 3.5 is refused. The limit 9e15 lies just below 2^53, up
                // to which a double holds every whole number exactly. NaN fails the first test and
                // infinity the second.
                if (std::trunc(v) != v || !(std::fabs(v) < 9e15)) return fail("a whole number");
                out = static_cast<std::int64_t>(v);
                return true;
            }
            // Only text is parsed here. A JSON value that got this far is not a number and is
            // refused by the test on j below.
            auto value = parse_int64_text(trim_white(j ? std::string_view() : cell.text));
            if (j || !value) return fail("a whole number");
            out = *value;
            return true;
        }
        case ColumnType::float_: {
            // A JSON number is taken as it is; the decimal comma matters only for text.
            if (j && j->is_number()) {
                out = j->get<double>();
                return true;
            }
            auto value = parse_number(view(), decimal_comma);
            if (!value) return fail("a number");
            out = *value;
            return true;
        }
        case ColumnType::bool_: {
            if (j && j->is_boolean()) {
                out = j->get<bool>();
                return true;
            }
            auto value = parse_bool(view());
            if (!value) return fail("true, false, yes or no");
            out = *value;
            return true;
        }
        case ColumnType::time: {
            std::string_view t = view();
            // The parse is only a check: the property keeps the cell's own spelling, trimmed, not
            // a normalised time.
            if (!parse_date_or_time(t)) return fail("a date or time");
            out = std::string(trim_white(t));
            return true;
        }
        case ColumnType::text:
            out = text();
            return true;
    }
    return true;
}

// Two empty cells are accepted and leave the feature without a geometry, while one empty cell
// refuses the row. With a null out the same checks run and nothing is stored.
bool read_lat_lon(const Cell& lat_cell, const Cell& lon_cell, NewFeature* out, std::string& refusal) {
    std::string lat_text = cell_text(lat_cell), lon_text = cell_text(lon_cell);
    bool lat_empty = is_blank(lat_text), lon_empty = is_blank(lon_text);
    if (lat_empty && lon_empty) return true;
    if (lat_empty || lon_empty) {
        refusal = "the latitude or the longitude is empty";
        return false;
    }
    // Quoted cells may hold a decimal comma whatever the separator.
    auto lat = parse_number(lat_text, true);
    if (!lat) {
        refusal = "the latitude \"" + lat_text + "\" is not a number";
        return false;
    }
    auto lon = parse_number(lon_text, true);
    if (!lon) {
        refusal = "the longitude \"" + lon_text + "\" is not a number";
        return false;
    }
    // The ends of the range pass: 90 and -90 are accepted, 90.5 is refused.
    if (std::fabs(*lat) > 90) {
        refusal = "the latitude " + wkt_number(*lat) + " is outside the range -90 to 90";
        return false;
    }
    if (std::fabs(*lon) > 180) {
        refusal = "the longitude " + wkt_number(*lon) + " is outside the range -180 to 180";
        return false;
    }
    // Written as the store keeps it: building the point as a value cost more than storing it.
    if (out) out->written_geometry = point_geometry(*lon, *lat);
    return true;
}

// A blank cell is accepted as a row without a shape. Text that parses as WKT must still pass
// validate_geojson, and the two failures get different messages. A null out checks without
// storing.
bool read_wkt_cell(const Cell& cell, NewFeature* out, std::string& refusal) {
    std::string text = cell_text(cell);
    if (is_blank(text)) return true;
    auto shape = parse_wkt(text);
    if (!shape) {
        refusal = "the shape could not be read (" + shape.error().message + ")";
        return false;
    }
    auto valid = validate_geojson(*shape);
    if (!valid) {
        refusal = "the shape is not valid (" + valid.error().message + ")";
        return false;
    }
    if (out) out->geometry = std::move(*shape);
    return true;
}

}  // namespace

// Looks for an exact match in the whole list before ignoring case, so with the columns "ID" and
// "id" the name "id" finds the second. Among equal names the first column wins.
Result<std::size_t> find_column(const std::vector<std::string>& columns, const std::string& name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return i;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (ascii_equal_ignoring_case(columns[i], name)) return i;
    std::string names;
    for (const auto& c : columns) names += (names.empty() ? "" : ", ") + c;
    return invalid("The column \"" + name + "\" is not in the file. The columns are: " + names + ".");
}

// The order of the candidates decides, not that of the columns: with columns "x" and "lon", "lon"
// wins if it is listed earlier. Candidates must be in lower case, since only the column names are
// folded. The result keeps the file's spelling.
std::optional<std::string> guess_column(const std::vector<std::string>& columns,
                                        const std::vector<std::string>& candidates) {
    std::vector<std::string> lowered;
    lowered.reserve(columns.size());
    for (const auto& c : columns) lowered.push_back(unicode_lower(c));
    for (const auto& candidate : candidates)
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (lowered[i] == candidate) return columns[i];
    return std::nullopt;
}

Result<RowPlan> plan_rows(const std::vector<std::string>& columns, const std::vector<ColumnType>& types,
                          const ImportMapping& mapping, bool decimal_comma) {
    RowPlan plan;
    plan.decimal_comma = decimal_comma;
    ImportMapping& m = plan.mapping;
    m = mapping;
    // Guesses a geometry only when the mapping names no part of one. A mapping with just a
    // latitude is not completed from the file but refused further down.
    if (!m.lat && !m.lon && !m.wkt) {
        m.wkt = guess_column(columns, {"wkt", "geometry", "geom"});
        if (!m.wkt) {
            auto lat = guess_column(columns, {"lat", "latitude", "y"});
            auto lon = guess_column(columns, {"lon", "lng", "long", "longitude", "x"});
            // Both are needed: a lone column "y" is not taken for a latitude and stays an ordinary
            // property.
            if (lat && lon) {
                m.lat = lat;
                m.lon = lon;
            }
        }
    }
    if (!m.id) m.id = guess_column(columns, {"id", "fid"});
    if (!m.label) m.label = guess_column(columns, {"name", "title", "label"});

    // A shape column takes precedence over latitude and longitude. plan.lat and plan.lon then stay
    // unset, so convert_row reads one kind of geometry at most.
    if (m.wkt) {
        auto wkt = find_column(columns, *m.wkt);
        if (!wkt) return wkt.error();
        plan.wkt = *wkt;
        plan.geometry = "wkt";
    } else if (m.lat && m.lon) {
        auto lat = find_column(columns, *m.lat);
        if (!lat) return lat.error();
        auto lon = find_column(columns, *m.lon);
        if (!lon) return lon.error();
        plan.lat = *lat;
        plan.lon = *lon;
        plan.geometry = "lat_lon";
    } else if (m.lat || m.lon) {
        return invalid("Give both a latitude column and a longitude column, or a column of shapes (WKT).");
    }
    auto id = find_if_set(columns, m.id);
    if (!id) return id.error();
    plan.id = *id;
    auto label = find_if_set(columns, m.label);
    if (!label) return label.error();
    plan.label = *label;

    std::vector<std::size_t> positions;
    switch (m.properties.kind) {
        // Here none means that no choice was made: every column but those used for the geometry is
        // kept. An unset optional compares unequal to every index, so it excludes nothing. The id
        // and label columns remain properties too.
        case PropertiesChoice::Kind::none:
            for (std::size_t i = 0; i < columns.size(); ++i)
                if (i != plan.wkt && i != plan.lat && i != plan.lon) positions.push_back(i);
            break;
        case PropertiesChoice::Kind::all:
            for (std::size_t i = 0; i < columns.size(); ++i) positions.push_back(i);
            break;
        case PropertiesChoice::Kind::list:
            for (const auto& name : m.properties.names) {
                auto found = find_column(columns, name);
                if (!found) return found.error();
                positions.push_back(*found);
            }
            break;
    }
    // Keyed by position rather than name, so a type given for "Height" still reaches a column
    // spelled "height". A type for an unknown column is an error even if that column is not among
    // the properties.
    std::map<std::size_t, ColumnType> explicit_types;
    for (const auto& [name, type] : m.types) {
        auto found = find_column(columns, name);
        if (!found) return found.error();
        explicit_types[*found] = type;
    }
    for (std::size_t position : positions) {
        PropertyColumn column;
        column.name = columns[position];
        column.position = position;
        auto it = explicit_types.find(position);
        column.explicit_type = it != explicit_types.end();
        // An explicit type comes first, then the inferred one, then text for a position that types
        // does not cover.
        column.type = column.explicit_type ? it->second
                                           : (position < types.size() ? types[position] : ColumnType::text);
        plan.properties.push_back(std::move(column));
    }
    return plan;
}

// Without keep the row is only checked and out stays untouched. The geometry and the explicitly
// typed columns are the only things that can refuse a row, so both modes accept the same rows.
// When a kept row is refused, out may be partly filled.
bool convert_row(const RowPlan& plan, const Cell* cells, std::size_t n, NewFeature& out, std::string& refusal,
                 bool keep) {
    NewFeature* built = keep ? &out : nullptr;
    // A caller may pass the same feature for several rows; without the reset, values of an earlier
    // row would remain.
    if (keep) out = NewFeature{};
    // The plan sets lat and lon only for "lat_lon", wkt only for "wkt".
    if (plan.lat) {
        if (!read_lat_lon(cell_at(cells, n, *plan.lat), cell_at(cells, n, *plan.lon), built, refusal)) return false;
    } else if (plan.wkt) {
        if (!read_wkt_cell(cell_at(cells, n, *plan.wkt), built, refusal)) return false;
    }
    Json& properties = out.properties;
    std::string why;
    for (const auto& column : plan.properties) {
        // A column of an inferred type keeps a cell that does not fit as its text, so it never refuses a row.
        if (!keep && !column.explicit_type) continue;
        const Cell& cell = cell_at(cells, n, column.position);
        Json value;
        if (!read_table_cell(cell, column, plan.decimal_comma, value, why)) {
            if (column.explicit_type) {
                refusal = "column \"" + column.name + "\": " + why;
                return false;
            }
            // For example, "n/a" in a column inferred as whole numbers is stored as the text
            // "n/a".
            value = cell_text(cell);
        }
        if (keep) properties[column.name] = std::move(value);
    }
    if (!keep) return true;
    // A blank id or label counts as absent rather than as an empty text.
    auto text_of = [&](std::optional<std::size_t> position) -> std::optional<std::string> {
        if (!position) return std::nullopt;
        std::string text = cell_text(cell_at(cells, n, *position));
        if (is_blank(text)) return std::nullopt;
        return text;
    };
    out.fid = text_of(plan.id);
    out.label = text_of(plan.label);
    return true;
}

// Counts every refusal but stores only the first kMaxRowErrors messages: 120 refused rows give
// skipped 120 and 50 entries.
void RowErrors::record(std::int64_t row, std::string message) {
    ++skipped;
    if (errors.size() < kMaxRowErrors) errors.push_back(Json{{"row", row}, {"message", std::move(message)}});
}

// Leaves rows empty for the caller to fill. read.types comes from the plan and so includes
// explicit types, while read.columns keeps the profiles as they were passed in.
TableRead table_read_of(const RowPlan& plan, std::vector<ColumnProfile> columns, RowErrors errors,
                        std::int64_t total_rows, FileFormat format, std::optional<char> delimiter) {
    TableRead read;
    read.columns = std::move(columns);
    read.errors = std::move(errors.errors);
    read.skipped = errors.skipped;
    read.mapping = plan.mapping;
    read.geometry = plan.geometry;
    read.total_rows = total_rows;
    std::vector<std::pair<std::string, ColumnType>> pairs;
    for (const auto& column : plan.properties) pairs.emplace_back(column.name, column.type);
    read.types = types_object(pairs);
    read.delimiter = delimiter;
    read.format = format;
    return read;
}

Result<TableRead> table_to_features(const ImportTable& table, const ImportMapping& mapping, bool decimal_comma,
                                    FileFormat format, std::optional<char> delimiter) {
    auto profiles = profile_columns(table, decimal_comma);
    std::vector<ColumnType> types;
    // plan_rows looks types up by column position, so this list must keep the order of
    // table.columns.
    for (const auto& p : profiles) types.push_back(p.type);
    auto plan = plan_rows(table.columns, types, mapping, decimal_comma);
    if (!plan) return plan.error();
    RowErrors errors;
    std::vector<NewFeature> rows;
    std::vector<Cell> cells;
    std::string refusal;
    std::int64_t n = 0;
    for (const auto& row : table.rows) {
        // Counted before the conversion, so refused rows keep their place in the numbering, which
        // starts at 1 and ends as total_rows.
        ++n;
        cells.clear();
        for (const auto& v : row) cells.push_back(Cell::of_json(v));
        NewFeature feature;
        if (convert_row(*plan, cells.data(), cells.size(), feature, refusal)) rows.push_back(std::move(feature));
        else errors.record(n, refusal);
    }
    auto read = table_read_of(*plan, std::move(profiles), std::move(errors), n, format, delimiter);
    read.rows = std::move(rows);
    return read;
}

}  // namespace vuo
