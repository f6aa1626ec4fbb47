#pragma once
// The data directory: stored files by tab, with a search, filters, paging, their owners, preview kinds and
// the layers made from them.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The handler of "files.directory".
Result<Json> search_directory(const Context& ctx, const Json& args);
// The SQL condition of a tab ("" for "all"); invalid `unknown tab "<t>"; use uploaded, shared, generated or
// exports` for any other name.
Result<std::string> directory_tab_filter(const std::string& tab);
// One file row per file, in order, each with the layers (sources) made from it.
Result<Json> layers_of_files(const Context& ctx, const std::vector<Document>& files);

// Creator id -> owner value (null included), for one answer.
using OwnerCache = std::map<std::string, Json>;

Json owner_names(const Context& ctx, OwnerCache& cache, const Document& doc);
Json thumb_kind(const Document& file);
Json layer_row(const Document& file, const Document& layer, const Json& owner);
Json file_row(const Context& ctx, OwnerCache& cache, const Document& file, const std::vector<Document>& layers);

// Every occurrence of the three-character pattern, scanned from the start without overlaps, becomes `c`.
std::string replace_with_char(std::string_view text, std::string_view pattern, char c);

}  // namespace vuo
