// The CSV writer of the source export: two passes over the pages, the first for the columns and the total,
// the second for the rows, so no more than one page is ever held.
#include <set>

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
    bool wkt = false;
    std::set<std::string> keys;
    std::int64_t total = 0;
    for (ExportCursor cursor;;) {
        auto page = export_page(engine, source, box, cursor);
        if (!page) return page.error();
        for (const auto& feature : *page) {
            if (present_geometry(feature.data)) wkt = true;
            const Json* properties = member(feature.data, "properties");
            if (properties && properties->is_object())
                for (const auto& [key, value] : properties->items()) keys.insert(key);
            ++total;
        }
        if (page->size() < kExportPage) break;
    }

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
