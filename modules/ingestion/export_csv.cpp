// The CSV writer of the source export: a first pass for the columns and the total, then the rows page by
// page, so no more than one page is ever held.
#include <set>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/wkt/wkt.h"
#include "modules/ingestion/export.h"

namespace vuo {

namespace {

void append_csv_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

const Json* member(const Json& data, const char* name) {
    auto it = data.find(name);
    return it == data.end() ? nullptr : &*it;
}

const Json* present_geometry(const Json& data) {
    const Json* g = member(data, "geometry");
    return g && !g->is_null() ? g : nullptr;
}

}  // namespace

std::string csv_cell_text(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return export_json(value);
}

Result<std::int64_t> write_source_csv(const JobContext& job, Engine& engine, FileWriter& writer,
                                      const Document& source, const std::optional<FeatureBox>& box) {
    if (!source.org) return source_without_org_error();
    // The columns and the total come from the database's own functions: the first pass then reads no
    // feature into memory, and the rows are read once, by the second. Each function call parses a stored
    // feature again, so the pass asks for as few as it can: the total from the index, whether any feature
    // has a shape from the first that has one, and the keys without a separate type check (only an object
    // gives keys that are texts).
    FeatureWhere where = features_where(*source.org, source.id, box);
    auto counted = count_export_features(engine, source, box);
    if (!counted) return counted.error();
    const std::int64_t total = *counted;
    auto shaped = db_query_rows(*engine.db,
                                "SELECT EXISTS (SELECT 1 FROM docs WHERE " + where.sql +
                                    " AND json_type(data, '$.geometry') IS NOT NULL AND "
                                    "json_type(data, '$.geometry') <> 'null')",
                                where.params);
    if (!shaped) return shaped.error();
    bool wkt = false;
    if (!shaped->empty() && !(*shaped)[0].empty())
        if (const auto* w = std::get_if<std::int64_t>(&(*shaped)[0][0])) wkt = *w != 0;
    auto key_rows = db_query_rows(*engine.db,
                                  "SELECT DISTINCT j.key FROM docs, json_each(docs.data, '$.properties') AS j WHERE " +
                                      where.sql,
                                  where.params);
    if (!key_rows) return key_rows.error();
    std::set<std::string> keys;
    for (const auto& row : *key_rows)
        if (const auto* key = std::get_if<std::string>(&row[0])) keys.insert(*key);

    std::string text;
    text = "id,fid,label";
    if (wkt) text += ",wkt";
    for (const auto& key : keys) {
        text += ',';
        append_csv_field(text, key);
    }
    text += '\n';
    if (auto r = write_file_chunk(writer, text); !r) return r.error();

    std::int64_t written = 0;
    for (ExportCursor cursor;;) {
        auto page = export_page(engine, source, box, cursor);
        if (!page) return page.error();
        if (page->empty()) break;
        text.clear();
        for (const auto& feature : *page) {
            const Json& d = feature.data;
            append_csv_field(text, feature.id);
            text += ',';
            const Json* fid = member(d, "fid");
            if (fid && fid->is_string()) append_csv_field(text, fid->get_ref<const std::string&>());
            text += ',';
            const Json* label = member(d, "label");
            if (label && label->is_string()) append_csv_field(text, label->get_ref<const std::string&>());
            if (wkt) {
                text += ',';
                if (const Json* g = present_geometry(d)) {
                    auto written_wkt = geometry_to_wkt(*g);
                    if (!written_wkt) return written_wkt.error();
                    append_csv_field(text, *written_wkt);
                }
            }
            const Json* properties = member(d, "properties");
            bool has_object = properties && properties->is_object();
            for (const auto& key : keys) {
                text += ',';
                if (!has_object) continue;
                auto it = properties->find(key);
                if (it != properties->end()) append_csv_field(text, csv_cell_text(*it));
            }
            text += '\n';
        }
        if (auto r = write_file_chunk(writer, text); !r) return r.error();
        written += static_cast<std::int64_t>(page->size());
        if (auto r = report_export_progress(job, written, total); !r) return r.error();
        if (page->size() < kExportPage) break;
    }
    return written;
}

}  // namespace vuo
