#pragma once
// Place search and reverse look-up: typed coordinates, the countries list and an outside place-name service
// with the Nominatim interface, whose search answers are kept in `kv` for a day.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/context.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/url.h"

namespace vuo {

inline constexpr const char* kPlaceServiceDown = "the place search service did not answer";
inline constexpr const char* kPlaceNamesOff = "Place names are off on this server; coordinates and countries still work.";
inline constexpr const char* kPlaceUserAgent = "vuo-space";
inline constexpr std::uint64_t kPlaceTimeoutSeconds = 6;
inline constexpr std::int64_t kPlaceCacheSeconds = 86400;

// The configured service address, none when it is off (not set to anything but blank text).
std::optional<std::string> place_service_base(const Context& ctx);
// base without trailing "/", then "/" and the path word, with format=jsonv2 and the pairs as its query.
Result<Url> place_service_url(std::string_view base, std::string_view path,
                              const std::vector<std::pair<std::string, std::string>>& pairs);
// GET with the place service's user agent; unavailable kPlaceServiceDown for anything but a 2xx JSON answer.
Result<Json> fetch_place_json(const Url& url);

// One result of the service's search answer as a place item; none without a readable point or name.
std::optional<Json> service_place_item(const Json& result);
// The degree, prime and double prime marks, the apostrophe and the quotation mark become spaces.
std::string blank_angle_marks(std::string_view text);
// Latitude and longitude when the whole text reads as coordinates within range (decimal, or degrees,
// minutes and seconds with hemisphere letters).
std::optional<std::pair<double, double>> typed_coordinates(std::string_view query);
// Both numbers with exactly four decimals, joined by ", ".
std::string coordinate_name(double lat, double lon);

// The handlers of "geo.search_place" and "geo.reverse".
Result<Json> search_place(const Context& ctx, const Json& args);
Result<Json> reverse_place(const Context& ctx, const Json& args);

}  // namespace vuo
