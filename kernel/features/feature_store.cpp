#include "kernel/features/feature_store.h"
#include "kernel/features/feature_upsert.h"
#include "kernel/features/stored_json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <sqlite3.h>

#include "kernel/engine/engine.h"
#include "kernel/geom/geometry.h"
#include "kernel/ordered_id.h"
#include "kernel/validate/json_depth.h"
#include "kernel/validate/validate.h"

namespace vuo {

namespace feature_sql {
const char* const kNextSeq =
    "SELECT COALESCE(MAX(json_extract(data, '$.seq')), -1) + 1 FROM docs WHERE kind = 'features' AND "
    "json_extract(data, '$.source') = ?1";
const char* const kStatsAggregate =
    "SELECT COUNT(*), MIN(json_extract(data, '$.minx')), MIN(json_extract(data, '$.miny')), "
    "MAX(json_extract(data, '$.maxx')), MAX(json_extract(data, '$.maxy'))\n"
    "       FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = ?1";
const char* const kStatsUpdate =
    "UPDATE docs SET data = json_set(data, '$.feature_count', ?1, '$.bbox', json(?2)), updated_at = ?3 "
    "WHERE id = ?4 AND kind = 'sources'";
const char* const kDeleteSource =
    "DELETE FROM docs WHERE kind = 'features' AND org = ?1 AND json_extract(data, '$.source') = ?2";
const char* const kDeleteByFid =
    "DELETE FROM docs WHERE kind = 'features' AND org = ?1 AND json_extract(data, '$.source') = ?2 "
    "AND json_extract(data, '$.fid') IN (SELECT value FROM json_each(?3))";
const char* const kDeleteSourceBefore =
    "DELETE FROM docs WHERE kind = 'features' AND org = ?1 AND json_extract(data, '$.source') = ?2 AND "
    "json_extract(data, '$.seq') < ?3";
const char* const kFirstSensitivity =
    "SELECT COALESCE(json_extract(data, '$.sensitivity'), 0) FROM docs WHERE kind = 'features' AND "
    "json_extract(data, '$.source') = ?1 LIMIT 1";
const char* const kSetSensitivity =
    "UPDATE docs SET data = json_set(data, '$.sensitivity', ?1) WHERE kind = 'features' AND "
    "json_extract(data, '$.source') = ?2";

std::string list(const FeatureWhere& where) {
    return std::string("SELECT ") + kDocColumns + " FROM docs WHERE " + where.sql +
           " ORDER BY json_extract(data, '$.seq') LIMIT ? OFFSET ?";
}
std::string list_after(const FeatureWhere& where, const char* columns) {
    // Rows of one seq lie in rowid order inside the index, the order list() gives them in.
    return std::string("SELECT ") + columns + " FROM docs WHERE " + where.sql +
           " AND json_extract(data, '$.seq') >= ? AND (json_extract(data, '$.seq') > ? OR rowid > (SELECT rowid FROM "
           "docs WHERE id = ?)) ORDER BY json_extract(data, '$.seq'), rowid LIMIT ?";
}
// A row whose text is ASCII without escapes holds every label and value as written, so when
// its lower-cased text lacks the search text no value can hold it: such rows come back with empty data,
// sparing the parse of the whole document. ?1 is the lower-cased search text.
const char* const kTextCandidateColumns =
    "id, kind, org, CASE WHEN instr(lower(data), ?1) > 0 OR instr(data, '\\') > 0 OR "
    "length(CAST(data AS BLOB)) <> length(data) THEN data ELSE '{}' END, created_at, updated_at, created_by";
const char* const kFeatureById =
    "SELECT id, kind, org, data, created_at, updated_at, created_by FROM docs WHERE id = ?1 AND kind = 'features'";
std::string count(const FeatureWhere& where) { return "SELECT COUNT(*) FROM docs WHERE " + where.sql; }
}  // namespace feature_sql

namespace {

// Rows go in groups of kRowsPerInsert per statement: what a statement costs beyond its rows (binding,
// stepping, what SQLite keeps to undo a statement) is paid once for 64 of them.
constexpr std::size_t kRowsPerInsert = 64;

// ?1 the organisation, ?2 the time, ?3 the creator; then each row's id and data text.
std::string insert_features_sql(std::size_t rows) {
    std::string sql = "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) sql += ", ";
        sql += "(?" + std::to_string(4 + 2 * i) + ", 'features', ?1, ?" + std::to_string(5 + 2 * i) + ", ?2, ?2, ?3)";
    }
    return sql;
}
// The stored totals of one source, read inside an insert's transaction.
const std::string kStoredStats =
    "SELECT json_extract(data, '$.feature_count'), json_type(data, '$.bbox'), json_array_length(data, '$.bbox'), "
    "json_extract(data, '$.bbox[0]'), json_extract(data, '$.bbox[1]'), json_extract(data, '$.bbox[2]'), "
    "json_extract(data, '$.bbox[3]') FROM docs WHERE id = ?1 AND kind = 'sources'";

std::optional<double> sql_number(const SqlValue& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
}

// Least and greatest x and y over the positions; NaN never replaces a number. None without positions.
std::optional<std::array<std::optional<double>, 4>> position_extent(const Json& geometry) {
    auto positions = all_positions(geometry);
    if (positions.empty()) return std::nullopt;
    std::array<std::optional<double>, 4> e;
    auto lower = [](std::optional<double>& slot, double v) {
        if (std::isnan(v)) return;
        if (!slot || v < *slot) slot = v;
    };
    auto upper = [](std::optional<double>& slot, double v) {
        if (std::isnan(v)) return;
        if (!slot || v > *slot) slot = v;
    };
    for (const auto& p : positions) {
        lower(e[0], p.x);
        lower(e[1], p.y);
        upper(e[2], p.x);
        upper(e[3], p.y);
    }
    return e;
}

Json extent_value(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

const char* const kExtentKeys[4] = {"minx", "miny", "maxx", "maxy"};

std::optional<FeatureBox> data_extent(const Json& data) {
    FeatureBox box{};
    for (int i = 0; i < 4; ++i) {
        auto it = data.find(kExtentKeys[i]);
        if (it == data.end() || !it->is_number()) return std::nullopt;
        box[i] = it->get<double>();
    }
    return box;
}

std::optional<FeatureBox> box_union(const std::optional<FeatureBox>& a, const std::optional<FeatureBox>& b) {
    if (!a) return b;
    if (!b) return a;
    return FeatureBox{std::min((*a)[0], (*b)[0]), std::min((*a)[1], (*b)[1]), std::max((*a)[2], (*b)[2]),
                      std::max((*a)[3], (*b)[3])};
}

std::string bbox_text(const std::optional<FeatureBox>& box) {
    if (!box) return "null";
    return Json::array({(*box)[0], (*box)[1], (*box)[2], (*box)[3]}).dump();
}

Result<std::int64_t> read_seq(const std::vector<SqlRow>& rows) {
    if (rows.empty() || rows[0].empty()) return std::int64_t{0};
    if (auto* i = std::get_if<std::int64_t>(&rows[0][0])) return *i;
    if (auto* d = std::get_if<double>(&rows[0][0])) return static_cast<std::int64_t>(*d);
    return std::int64_t{0};
}

SourceStats stats_of(const std::vector<SqlRow>& rows) {
    SourceStats s;
    if (rows.empty() || rows[0].size() < 5) return s;
    const SqlRow& r = rows[0];
    if (auto* n = std::get_if<std::int64_t>(&r[0])) s.feature_count = *n;
    auto a = sql_number(r[1]), b = sql_number(r[2]), c = sql_number(r[3]), d = sql_number(r[4]);
    if (a && b && c && d) s.bbox = FeatureBox{*a, *b, *c, *d};
    return s;
}

Result<SourceStats> aggregate_locked(DbLock& lock, const std::string& source) {
    auto rows = query_rows_locked(lock, feature_sql::kStatsAggregate, {source});
    if (!rows) return rows.error();
    return stats_of(*rows);
}

Result<void> write_stats_locked(DbLock& lock, const std::string& source, const SourceStats& stats,
                                const std::string& now) {
    auto r = run_locked(lock, feature_sql::kStatsUpdate, {stats.feature_count, bbox_text(stats.bbox), now, source});
    if (!r) return r.error();
    return {};
}

// The stored totals when they are sound enough to add a batch to, else none (then the caller recounts).
Result<std::optional<SourceStats>> stored_stats_locked(DbLock& lock, const std::string& source, bool& missing) {
    auto rows = query_rows_locked(lock, kStoredStats, {source});
    if (!rows) return rows.error();
    missing = rows->empty();
    if (missing) return std::optional<SourceStats>{};
    const SqlRow& r = (*rows)[0];
    const auto* count = std::get_if<std::int64_t>(&r[0]);
    if (!count || *count < 0) return std::optional<SourceStats>{};
    SourceStats s;
    s.feature_count = *count;
    const auto* type = std::get_if<std::string>(&r[1]);
    if (!type || *type == "null") return std::optional<SourceStats>(s);
    const auto* length = std::get_if<std::int64_t>(&r[2]);
    if (*type != "array" || !length || *length != 4) return std::optional<SourceStats>{};
    FeatureBox box{};
    for (int i = 0; i < 4; ++i) {
        auto v = sql_number(r[3 + i]);
        if (!v || !std::isfinite(*v)) return std::optional<SourceStats>{};
        box[i] = *v;
    }
    s.bbox = box;
    return std::optional<SourceStats>(s);
}

}  // namespace

// Rows built before the lock is taken: each data text stops where its "seq" value goes, so the number read
// inside the transaction is all that is written under the lock. Every row ends alike, with the source.
struct PreparedRows {
    std::vector<std::string> ids;
    std::vector<std::string> heads;
    std::string tail;
    std::optional<FeatureBox> extent;
};

namespace {

Result<void> check_feature_geometry(const Json& g) {
    std::size_t points = 0;
    if (auto r = validate_geojson(g, points, 0); !r) return r.error();
    auto type = g.find("type");
    if (type != g.end() && type->is_string() && (*type == "Feature" || *type == "FeatureCollection"))
        return invalid("a feature's geometry must be a geometry, not a Feature");
    return {};
}

// A written geometry's positions lie inside its extent, so checking the extent checks them all as
// check_feature_geometry would (a position that is not finite leaves an extent of NaN).
Result<void> check_written_geometry(const WrittenGeometry& g) {
    if (g.extent) {
        const FeatureBox& e = *g.extent;
        if (!(e[0] >= -180 && e[2] <= 180 && e[1] >= -90 && e[3] <= 90))
            return invalid("longitude must be -180..180 and latitude -90..90");
    }
    if (g.positions > kMaxGeoJsonPoints) return invalid("GeoJSON has too many points");
    return {};
}

// Written properties are stored as they are, so they must be one JSON object and nothing else, and no deeper
// than any value the store takes.
Result<void> check_written_properties(const std::string& text) {
    bool too_deep = false;
    if (text.empty() || text.front() != '{' || !parse_json_limited(text, kMaxJsonDepth, too_deep))
        return invalid("properties must be a JSON object");
    if (too_deep) return invalid(std::string(kJsonTooDeep));
    return {};
}

Result<void> append_json(std::string& out, const Json& value) {
    try {
        nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                  Json::error_handler_t::strict);
        writer.dump(value, false, false, 0);
        return {};
    } catch (const std::exception& e) {
        return json_error(e.what());
    }
}

// append_json for the many small values of a batch's rows. A serializer costs more to make (its buffers, the
// locale) than a short value costs to write, so one is kept for the batch; texts and numbers that need no
// escaping or formatting beyond the serializer's own are written directly, in the same characters.
class RowWriter {
public:
    Result<void> json(std::string& out, const Json& value) {
        scratch_.clear();
        try {
            writer_.dump(value, false, false, 0);
        } catch (const std::exception& e) {
            return json_error(e.what());
        }
        out += scratch_;
        return {};
    }
    // The serializer escapes quotes, backslashes and control characters and checks bytes past ASCII; other
    // text it writes as it is.
    Result<void> text(std::string& out, const std::string& value) {
        for (const char ch : value) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return json(out, Json(value));
        }
        out += '"';
        out += value;
        out += '"';
        return {};
    }
    // A finite number as the serializer writes it, anything else as null.
    void number(std::string& out, const std::optional<double>& value) {
        if (!value || !std::isfinite(*value)) {
            out += "null";
            return;
        }
        char digits[64];
        char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, *value);
        out.append(digits, end);
    }

private:
    std::string scratch_;
    nlohmann::detail::serializer<Json> writer_{nlohmann::detail::output_adapter<char>(scratch_), ' ',
                                               Json::error_handler_t::strict};
};

// The text encode_json gives for feature_data's object with "sensitivity" and "seq" added, up to the seq
// value, written from the feature itself rather than from a copy of its geometry and properties: members in
// name order, as the object would hold them.
Result<std::string> feature_head(RowWriter& writer, const NewFeature& f, const Json* g, std::int64_t level,
                                 std::optional<FeatureBox>& extent) {
    const WrittenGeometry* written = f.written_geometry ? &*f.written_geometry : nullptr;
    std::string out = "{";
    auto key = [&out](const char* name) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += name;
        out += "\":";
    };
    if (f.fid) {
        key("fid");
        if (auto r = writer.text(out, *f.fid); !r) return r.error();
    }
    if (written) {
        key("geometry");
        out += written->text;
    } else if (g) {
        key("geometry");
        if (auto r = writer.json(out, *g); !r) return r.error();
    }
    if (f.label) {
        key("label");
        if (auto r = writer.text(out, *f.label); !r) return r.error();
    }
    extent.reset();
    std::optional<std::array<std::optional<double>, 4>> e;
    if (written) {
        if (const auto& w = written->extent) e = std::array<std::optional<double>, 4>{(*w)[0], (*w)[1], (*w)[2], (*w)[3]};
    } else if (g) {
        e = position_extent(*g);
    }
    if (e) {
        static const int kNameOrder[4] = {2, 3, 0, 1};  // maxx, maxy, minx, miny
        for (int i : kNameOrder) {
            key(kExtentKeys[i]);
            writer.number(out, (*e)[i]);
        }
        bool finite = true;
        for (const auto& v : *e) finite = finite && v && std::isfinite(*v);
        if (finite) extent = FeatureBox{*(*e)[0], *(*e)[1], *(*e)[2], *(*e)[3]};
    }
    key("properties");
    if (f.written_properties) {
        out += *f.written_properties;
    } else if (f.properties.is_object()) {
        if (auto r = writer.json(out, f.properties); !r) return r.error();
    } else {
        out += "{}";
    }
    key("sensitivity");
    out += std::to_string(level);
    key("seq");
    return out;
}

Result<PreparedRows> prepare_rows(const std::string& source, std::int64_t level, const std::vector<NewFeature>& features) {
    PreparedRows rows;
    rows.heads.reserve(features.size());
    RowWriter writer;
    rows.tail = ",\"source\":";
    if (auto r = append_json(rows.tail, Json(source)); !r) return r.error();
    rows.tail += '}';
    for (std::size_t i = 0; i < features.size(); ++i) {
        const NewFeature& f = features[i];
        const Json* g = f.geometry && !f.geometry->is_null() ? &*f.geometry : nullptr;
        Result<void> checked = f.written_geometry ? check_written_geometry(*f.written_geometry)
                               : g                ? check_feature_geometry(*g)
                                                  : Result<void>{};
        if (checked && f.written_properties) checked = check_written_properties(*f.written_properties);
        if (!checked) return invalid("feature " + std::to_string(i + 1) + ": " + checked.error().message);
        std::optional<FeatureBox> extent;
        auto head = feature_head(writer, f, g, level, extent);
        if (!head) return head.error();
        rows.extent = box_union(rows.extent, extent);
        rows.heads.push_back(std::move(*head));
    }
    rows.ids = new_ordered_ids(features.size());
    return rows;
}

enum class StoreMode { append, replace, upsert };

// The cached statement keeps no pointer into texts that are about to be freed.
void unbind(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

// Rows at..at+n of `rows` through one insert statement, their seqs counting from `start`. The texts are bound
// where they lie, each ending in its NUL: SQLite then neither copies a row's data text on binding nor again
// when the index on the data's members reads it as text. `texts` and `ends` are reused from group to group.
Result<void> insert_group(DbLock& lock, const std::string& org, const std::string& now,
                          const std::optional<std::string>& created_by, const PreparedRows& rows, std::size_t at,
                          std::size_t n, std::int64_t start, std::string& texts, std::vector<std::size_t>& ends) {
    static const std::string kGroupInsert = insert_features_sql(kRowsPerInsert), kOneInsert = insert_features_sql(1);
    const std::string& sql = n == kRowsPerInsert ? kGroupInsert : kOneInsert;
    texts.clear();
    ends.clear();
    for (std::size_t i = at; i < at + n; ++i) {
        texts += rows.heads[i];
        texts += std::to_string(start + static_cast<std::int64_t>(i));
        texts += rows.tail;
        ends.push_back(texts.size());
        texts += '\0';
    }
    DbFailure failure;
    sqlite3_stmt* stmt = lock.db().cache.get(lock.conn(), sql, failure);
    if (!stmt) return db_error(failure);
    sqlite3* conn = lock.conn();
    const int declared = sqlite3_bind_parameter_count(stmt);
    if (declared != static_cast<int>(3 + 2 * n))
        return db_error(DbFailure{false, "statement declares " + std::to_string(declared) + " parameters but " +
                                             std::to_string(3 + 2 * n) + " were given: " + sql});
    // A text holding a NUL of its own (none of ours does) is bound by its length and copied, as any other.
    auto bind_text = [](sqlite3_stmt* s, int index, const char* text, std::size_t size) {
        if (std::strlen(text) == size) return sqlite3_bind_text(s, index, text, -1, SQLITE_STATIC);
        return sqlite3_bind_text(s, index, text, static_cast<int>(size), SQLITE_TRANSIENT);
    };
    int rc = bind_text(stmt, 1, org.c_str(), org.size());
    if (rc == SQLITE_OK) rc = bind_text(stmt, 2, now.c_str(), now.size());
    if (rc == SQLITE_OK)
        rc = created_by ? bind_text(stmt, 3, created_by->c_str(), created_by->size()) : sqlite3_bind_null(stmt, 3);
    std::size_t begin = 0;
    for (std::size_t k = 0; k < n && rc == SQLITE_OK; ++k) {
        const std::string& id = rows.ids[at + k];
        rc = bind_text(stmt, static_cast<int>(4 + 2 * k), id.c_str(), id.size());
        if (rc == SQLITE_OK)
            rc = bind_text(stmt, static_cast<int>(5 + 2 * k), texts.data() + begin, ends[k] - begin);
        begin = ends[k] + 1;
    }
    if (rc != SQLITE_OK) {
        DbFailure bad{false, sqlite3_errmsg(conn)};
        unbind(stmt);
        return db_error(bad);
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        DbFailure bad{false, sqlite3_errmsg(conn)};
        unbind(stmt);
        return db_error(bad);
    }
    unbind(stmt);
    return {};
}

// upsert: the features whose fid is in `fids_json` (a JSON list of texts) go before the new ones are added.
Result<std::int64_t> store_rows(Engine& engine, const std::string& org, const std::string& source,
                                const std::optional<std::string>& created_by, const PreparedRows& rows, StoreMode mode,
                                const std::string& fids_json = "[]") {
    const bool replace = mode == StoreMode::replace;
    bool recount = replace;
    const std::string now = now_text();
    DbLock lock(*engine.db);
    // Reads the next number and then writes: a second process waits here rather than numbering alike.
    Transaction tx(lock, TxMode::immediate);
    if (auto r = tx.begin(); !r) return r.error();
    std::int64_t start = 0;
    if (replace) {
        if (auto r = run_locked(lock, feature_sql::kDeleteSource, {org, source}); !r) return r.error();
    } else {
        if (mode == StoreMode::upsert) {
            auto gone = run_locked(lock, feature_sql::kDeleteByFid, {org, source, fids_json});
            if (!gone) return gone.error();
            recount = *gone > 0;
        }
        auto seq = query_rows_locked(lock, feature_sql::kNextSeq, {source});
        if (!seq) return seq.error();
        auto n = read_seq(*seq);
        if (!n) return n.error();
        start = *n;
    }
    std::string texts;
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < rows.ids.size();) {
        const std::size_t n = rows.ids.size() - at >= kRowsPerInsert ? kRowsPerInsert : 1;
        if (auto r = insert_group(lock, org, now, created_by, rows, at, n, start, texts, ends); !r) return r.error();
        at += n;
    }
    // An insert adds its batch to the stored totals, so loading stays as fast at the end as at the start;
    // totals that cannot be trusted, and every replacement, are counted again from the rows.
    std::optional<SourceStats> stats;
    bool missing = false;
    if (!recount) {
        auto stored = stored_stats_locked(lock, source, missing);
        if (!stored) return stored.error();
        if (*stored) {
            stats = **stored;
            stats->feature_count += static_cast<std::int64_t>(rows.ids.size());
            stats->bbox = box_union(stats->bbox, rows.extent);
        }
    }
    if (!stats && !missing) {
        auto counted = aggregate_locked(lock, source);
        if (!counted) return counted.error();
        stats = *counted;
    }
    if (stats)
        if (auto r = write_stats_locked(lock, source, *stats, now); !r) return r.error();
    if (auto r = tx.commit(); !r) return r.error();
    return static_cast<std::int64_t>(rows.ids.size());
}

Result<std::int64_t> write_features(Engine& engine, const std::string& org, const std::string& source,
                                    const std::optional<std::string>& created_by, const std::vector<NewFeature>& features,
                                    StoreMode mode, const std::string& fids_json = "[]") {
    if (features.size() > kMaxFeaturesPerCall)
        return invalid("at most " + std::to_string(kMaxFeaturesPerCall) + " features can be loaded at once");
    auto doc = load_org_source(engine, org, source);
    if (!doc) return doc.error();
    auto rows = prepare_rows(source, source_sensitivity(doc->data), features);
    if (!rows) return rows.error();
    return store_rows(engine, org, source, created_by, *rows, mode, fids_json);
}

// Every head ends with the sensitivity, then the name of the seq: `,"sensitivity":<level>,"seq":`.
std::string level_suffix(std::int64_t level) { return ",\"sensitivity\":" + std::to_string(level) + ",\"seq\":"; }

// The heads as feature_head would have written them at another level.
void relevel_heads(PreparedRows& rows, std::int64_t from, std::int64_t to) {
    const std::string old_end = level_suffix(from), new_end = level_suffix(to);
    for (std::string& head : rows.heads) head.replace(head.size() - old_end.size(), old_end.size(), new_end);
}

}  // namespace

FeatureBatch prepare_feature_batch(const std::string& source, std::int64_t sensitivity,
                                   const std::vector<NewFeature>& features) {
    FeatureBatch batch;
    batch.source = source;
    batch.sensitivity = sensitivity;
    batch.count = features.size();
    if (features.size() <= kMaxFeaturesPerCall)
        batch.rows = std::make_shared<Result<PreparedRows>>(prepare_rows(source, sensitivity, features));
    return batch;
}

Result<std::int64_t> insert_feature_batch(Engine& engine, const std::string& org,
                                          const std::optional<std::string>& created_by, const FeatureBatch& batch) {
    // The checks of write_features in its order: the size, the source, then the features themselves.
    if (batch.count > kMaxFeaturesPerCall)
        return invalid("at most " + std::to_string(kMaxFeaturesPerCall) + " features can be loaded at once");
    if (!batch.rows) return internal_error("the batch of features was not prepared");
    auto doc = load_org_source(engine, org, batch.source);
    if (!doc) return doc.error();
    if (!*batch.rows) return batch.rows->error();
    const std::int64_t level = source_sensitivity(doc->data);
    if (level == batch.sensitivity)
        return store_rows(engine, org, batch.source, created_by, **batch.rows, StoreMode::append);
    // The source changed its level since the batch was made: the rows take the level it has now.
    PreparedRows rows = **batch.rows;
    relevel_heads(rows, batch.sensitivity, level);
    return store_rows(engine, org, batch.source, created_by, rows, StoreMode::append);
}

namespace {

// A text column as row_to_doc reads it: absent only where it may be null, text and nothing else.
std::optional<std::string> doc_text(SqlValue& value, bool nullable, bool& bad) {
    if (std::holds_alternative<std::monostate>(value)) {
        if (!nullable) bad = true;
        return std::nullopt;
    }
    auto* text = std::get_if<std::string>(&value);
    if (!text) {
        bad = true;
        return std::nullopt;
    }
    return std::move(*text);
}

// row_to_doc for a row of kDocColumns read as values: the same document or the same failure, with the data
// read by parse_stored_json.
Result<Document> feature_row_doc(SqlRow& row) {
    if (row.size() != 7) return db_error(DbFailure{false, "invalid column type in a docs row"});
    std::optional<Json> data;
    if (auto* text = std::get_if<std::string>(&row[3])) {
        data = parse_stored_json(*text);
    } else if (auto* blob = std::get_if<SqlBlob>(&row[3])) {
        data = parse_stored_json(
            std::string_view(reinterpret_cast<const char*>(blob->bytes.data()), blob->bytes.size()));
    } else if (std::holds_alternative<std::monostate>(row[3])) {
        data = std::nullopt;  // read as the empty text, which is no JSON
    } else {
        data = Json(nullptr);  // a number's text is JSON but no object (a text column holds no numbers anyway)
    }
    if (!data) return db_error(DbFailure{false, "invalid column type or JSON text at column 3 (data)"});
    Document doc;
    doc.data = data->is_object() ? std::move(*data) : Json::object();
    bool bad = false;
    auto id = doc_text(row[0], false, bad);
    auto kind = doc_text(row[1], false, bad);
    doc.org = doc_text(row[2], true, bad);
    auto created = doc_text(row[4], false, bad);
    auto updated = doc_text(row[5], false, bad);
    doc.created_by = doc_text(row[6], true, bad);
    if (bad) return db_error(DbFailure{false, "invalid column type in a docs row"});
    doc.id = std::move(*id);
    doc.kind = std::move(*kind);
    doc.created_at = std::move(*created);
    doc.updated_at = std::move(*updated);
    return doc;
}

// query_docs_read for pages of features (their columns as kDocColumns): the same documents or failure.
Result<std::vector<Document>> query_feature_docs(ReadLock& lock, const std::string& sql, const SqlParams& params) {
    auto rows = query_rows_read(lock, sql, params);
    if (!rows) return rows.error();
    std::vector<Document> docs;
    docs.reserve(rows->size());
    for (SqlRow& row : *rows) {
        auto doc = feature_row_doc(row);
        if (!doc) return doc.error();
        docs.push_back(std::move(*doc));
        SqlRow().swap(row);
    }
    return docs;
}

}  // namespace

FeatureRecord read_feature_record(const Document& feature) {
    FeatureRecord rec;
    rec.id = feature.id;
    const Json& d = feature.data;
    if (!d.is_object()) return rec;
    if (auto s = doc_str(feature, "source")) rec.source = *s;
    if (auto n = doc_int(feature, "seq")) rec.seq = *n;
    rec.fid = doc_str(feature, "fid");
    rec.label = doc_str(feature, "label");
    if (auto it = d.find("properties"); it != d.end() && it->is_object()) rec.properties = *it;
    if (auto it = d.find("geometry"); it != d.end()) rec.geometry = *it;
    rec.bbox = data_extent(d);
    rec.sensitivity = source_sensitivity(d);
    return rec;
}

FeatureRecord take_feature_record(Document& doc) {
    Json properties, geometry;
    if (doc.data.is_object()) {
        if (auto it = doc.data.find("properties"); it != doc.data.end()) {
            properties = std::move(*it);
            doc.data.erase(it);
        }
        if (auto it = doc.data.find("geometry"); it != doc.data.end()) {
            geometry = std::move(*it);
            doc.data.erase(it);
        }
    }
    FeatureRecord rec = read_feature_record(doc);
    if (properties.is_object()) rec.properties = std::move(properties);
    rec.geometry = std::move(geometry);
    return rec;
}

FeatureWhere features_where(const std::string& org, const std::string& source, const std::optional<FeatureBox>& box) {
    FeatureWhere w;
    w.sql = "kind = 'features' AND org = ? AND json_extract(data, '$.source') = ?";
    w.params = {org, source};
    if (box) {
        w.sql += " AND json_extract(data, '$.maxx') >= ? AND json_extract(data, '$.minx') <= ? AND "
                 "json_extract(data, '$.maxy') >= ? AND json_extract(data, '$.miny') <= ?";
        w.params.insert(w.params.end(), {(*box)[0], (*box)[2], (*box)[1], (*box)[3]});
    }
    return w;
}

Result<std::vector<Document>> list_features(Engine& engine, const std::string& org, const std::string& source,
                                            const std::optional<FeatureBox>& box, std::uint64_t limit,
                                            std::int64_t offset) {
    FeatureWhere where = features_where(org, source, box);
    std::uint64_t capped = std::min<std::uint64_t>(limit, kMaxFeaturesPerCall);
    where.params.push_back(static_cast<std::int64_t>(capped));
    where.params.push_back(std::max<std::int64_t>(offset, 0));
    ReadLock r(*engine.db);
    return query_feature_docs(r, feature_sql::list(where), where.params);
}

// The last seq, the last id and the limit of a page that continues after `after`.
static void add_cursor_params(SqlParams& params, const std::optional<FeatureCursor>& after, std::uint64_t limit) {
    // No cursor: from the first feature (every seq is above the smallest number).
    const std::int64_t seq = after ? after->seq : std::numeric_limits<std::int64_t>::min();
    const std::string id = after ? after->id : std::string();
    std::uint64_t capped = std::min<std::uint64_t>(limit, kMaxFeaturesPerCall);
    params.insert(params.end(), {seq, seq, id, static_cast<std::int64_t>(capped)});
}

Result<std::vector<Document>> list_features_after(Engine& engine, const std::string& org, const std::string& source,
                                                  const std::optional<FeatureBox>& box,
                                                  const std::optional<FeatureCursor>& after, std::uint64_t limit) {
    FeatureWhere where = features_where(org, source, box);
    add_cursor_params(where.params, after, limit);
    ReadLock r(*engine.db);
    return query_feature_docs(r, feature_sql::list_after(where), where.params);
}

Result<std::vector<Document>> list_features_for_text(Engine& engine, const std::string& org,
                                                     const std::string& source, const std::string& text,
                                                     const std::optional<FeatureCursor>& after, std::uint64_t limit) {
    FeatureWhere where = features_where(org, source, std::nullopt);
    SqlParams params{text};
    params.insert(params.end(), where.params.begin(), where.params.end());
    add_cursor_params(params, after, limit);
    ReadLock r(*engine.db);
    auto page = query_feature_docs(r, feature_sql::list_after(where, feature_sql::kTextCandidateColumns), params);
    if (!page || page->empty() || !page->back().data.empty()) return page;
    // The last feature is read whole: the next page continues after its seq.
    auto last = query_feature_docs(r, feature_sql::kFeatureById, {page->back().id});
    if (!last) return last.error();
    if (last->empty()) return internal_error("a feature of the page vanished while it was read");
    page->back() = std::move(last->front());
    return page;
}

Result<std::int64_t> count_features(Engine& engine, const std::string& org, const std::string& source,
                                    const std::optional<FeatureBox>& box) {
    FeatureWhere where = features_where(org, source, box);
    ReadLock r(*engine.db);
    auto rows = query_rows_read(r, feature_sql::count(where), where.params);
    if (!rows) return rows.error();
    return read_seq(*rows);
}

Result<std::int64_t> insert_features(Engine& engine, const std::string& org, const std::string& source,
                                     const std::optional<std::string>& created_by, const std::vector<NewFeature>& features) {
    return write_features(engine, org, source, created_by, features, StoreMode::append);
}

Result<std::int64_t> replace_features(Engine& engine, const std::string& org, const std::string& source,
                                      const std::optional<std::string>& created_by,
                                      const std::vector<NewFeature>& features) {
    return write_features(engine, org, source, created_by, features, StoreMode::replace);
}

Result<std::int64_t> upsert_features(Engine& engine, const std::string& org, const std::string& source,
                                     const std::optional<std::string>& created_by, const std::vector<std::string>& fids,
                                     const std::vector<NewFeature>& features) {
    auto fids_json = encode_json(Json(fids));
    if (!fids_json) return fids_json.error();
    return write_features(engine, org, source, created_by, features, StoreMode::upsert, *fids_json);
}

Result<std::int64_t> delete_source_features(Engine& engine, const std::string& org, const std::string& source) {
    auto doc = load_org_source(engine, org, source);
    if (!doc) return doc.error();
    Result<std::int64_t> deleted = std::int64_t{0};
    {
        DbLock lock(*engine.db);
        deleted = run_locked(lock, feature_sql::kDeleteSource, {org, source});
    }
    if (!deleted) return deleted.error();
    if (auto s = refresh_source_stats(engine, source); !s) return s.error();
    return deleted;
}

Result<std::int64_t> delete_source_features_before(Engine& engine, const std::string& org, const std::string& source,
                                                   std::int64_t seq) {
    auto doc = load_org_source(engine, org, source);
    if (!doc) return doc.error();
    Result<std::int64_t> deleted = std::int64_t{0};
    {
        DbLock lock(*engine.db);
        deleted = run_locked(lock, feature_sql::kDeleteSourceBefore, {org, source, seq});
    }
    if (!deleted) return deleted.error();
    if (auto s = refresh_source_stats(engine, source); !s) return s.error();
    return deleted;
}

Result<std::int64_t> next_feature_seq(Engine& engine, const std::string& source) {
    auto rows = db_query_rows(*engine.db, feature_sql::kNextSeq, {source});
    if (!rows) return rows.error();
    return read_seq(*rows);
}

Result<SourceStats> refresh_source_stats(Engine& engine, const std::string& source) {
    auto rows = db_query_rows(*engine.db, feature_sql::kStatsAggregate, {source});
    if (!rows) return rows.error();
    SourceStats stats = stats_of(*rows);
    const std::string now = now_text();
    DbLock lock(*engine.db);
    if (auto r = write_stats_locked(lock, source, stats, now); !r) return r.error();
    return stats;
}

Json source_stats_json(const SourceStats& stats) {
    Json box = nullptr;
    if (stats.bbox) box = Json::array({(*stats.bbox)[0], (*stats.bbox)[1], (*stats.bbox)[2], (*stats.bbox)[3]});
    return Json{{"feature_count", stats.feature_count}, {"bbox", box}};
}

Result<void> set_features_sensitivity(Engine& engine, const Document& source) {
    std::int64_t level = source_sensitivity(source.data);
    auto rows = db_query_rows(*engine.db, feature_sql::kFirstSensitivity, {source.id});
    if (!rows) return rows.error();
    if (rows->empty()) return {};
    if (auto* held = std::get_if<std::int64_t>(&(*rows)[0][0]); held && *held == level) return {};
    DbLock lock(*engine.db);
    if (auto r = run_locked(lock, feature_sql::kSetSensitivity, {level, source.id}); !r) return r.error();
    return {};
}

Result<void> sync_sensitive_sources(Engine& engine) {
    auto rows = db_query_rows(*engine.db,
                              "SELECT id FROM docs WHERE kind = 'sources' AND "
                              "COALESCE(json_extract(data, '$.sensitivity'), 0) > 0",
                              {});
    if (!rows) return rows.error();
    std::vector<std::string> ids;
    for (const auto& row : *rows) {
        const auto* id = row.empty() ? nullptr : std::get_if<std::string>(&row[0]);
        if (!id) return internal_error("a source id that is not text");
        ids.push_back(*id);
    }
    for (const auto& id : ids) {
        auto doc = load_doc(engine, "sources", id);
        if (!doc) return doc.error();
        if (!*doc) continue;
        if (auto r = set_features_sensitivity(engine, **doc); !r) return r;
    }
    return {};
}

Result<Document> load_org_source(Engine& engine, const std::string& org, const std::string& source) {
    auto doc = load_doc(engine, "sources", source);
    if (!doc) return doc.error();
    if (!*doc || !(*doc)->org || *(*doc)->org != org) return not_found("source not found");
    return std::move(**doc);
}

std::int64_t source_sensitivity(const Json& data) {
    if (!data.is_object()) return 0;
    auto it = data.find("sensitivity");
    if (it == data.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                          : static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

bool has_geometry(const NewFeature& feature) {
    return feature.written_geometry || (feature.geometry && !feature.geometry->is_null());
}

Result<Json> feature_data(const NewFeature& feature) {
    Json data = Json::object();
    if (feature.written_properties) {
        if (auto r = check_written_properties(*feature.written_properties); !r) return r.error();
        auto p = parse_stored_json(*feature.written_properties);
        if (!p) return internal_error("written properties are not JSON");
        data["properties"] = std::move(*p);
    } else {
        data["properties"] = feature.properties.is_object() ? feature.properties : Json::object();
    }
    if (feature.fid) data["fid"] = *feature.fid;
    if (feature.label) data["label"] = *feature.label;
    if (const WrittenGeometry* w = feature.written_geometry ? &*feature.written_geometry : nullptr) {
        if (auto r = check_written_geometry(*w); !r) return r.error();
        auto g = parse_stored_json(w->text);
        if (!g) return internal_error("a written geometry is not JSON");
        data["geometry"] = std::move(*g);
        if (w->extent)
            for (int i = 0; i < 4; ++i) data[kExtentKeys[i]] = extent_value((*w->extent)[i]);
    } else if (feature.geometry && !feature.geometry->is_null()) {
        const Json& g = *feature.geometry;
        if (auto r = check_feature_geometry(g); !r) return r.error();
        data["geometry"] = g;
        if (auto e = position_extent(g))
            for (int i = 0; i < 4; ++i) data[kExtentKeys[i]] = extent_value((*e)[i]);
    }
    return data;
}

Result<void> feature_record(Json& data, const std::string& source, std::int64_t seq) {
    if (!data.is_object()) data = Json::object();
    NewFeature f;
    if (auto it = data.find("geometry"); it != data.end() && !it->is_null()) f.geometry = *it;
    if (auto it = data.find("properties"); it != data.end() && it->is_object()) f.properties = *it;
    if (auto it = data.find("fid"); it != data.end() && it->is_string()) f.fid = it->get<std::string>();
    if (auto it = data.find("label"); it != data.end() && it->is_string()) f.label = it->get<std::string>();
    auto built = feature_data(f);
    if (!built) return built.error();
    for (auto& item : built->items()) data[item.key()] = item.value();
    data["source"] = source;
    data["seq"] = seq;
    return {};
}

Json geometry_bbox(const Json* geometry) {
    Json out{{"minx", nullptr}, {"miny", nullptr}, {"maxx", nullptr}, {"maxy", nullptr}};
    if (!geometry || geometry->is_null()) return out;
    if (auto e = position_extent(*geometry))
        for (int i = 0; i < 4; ++i) out[kExtentKeys[i]] = extent_value((*e)[i]);
    return out;
}

}  // namespace vuo
