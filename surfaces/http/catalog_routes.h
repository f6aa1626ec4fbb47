#pragma once
// What the server offers the caller: the catalogue as JSON and as text, the overview, one description,
// and the search over everything the caller may read.
#include <cstdint>
#include <optional>
#include <string>

#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"

namespace vuo {

Reply handle_meta(const AppState& app, HttpRequest& request);      // GET /api/v1/meta
Reply handle_overview(const AppState& app, HttpRequest& request);  // GET /api/v1/overview
Reply handle_catalog(const AppState& app, HttpRequest& request);   // GET /api/v1/catalog, plain text
Reply handle_describe(const AppState& app, HttpRequest& request);  // GET /api/v1/describe/{name}
Reply handle_search(const AppState& app, HttpRequest& request);    // GET /api/v1/search

// "limit" of a search: an unsigned decimal with one optional "+"; anything else, or none, is 20.
std::uint64_t search_limit(const std::optional<std::string>& text);

}  // namespace vuo
