// The supplier interface: every message to a provider's own address goes through provider_request, so the
// address check, the key, the time-out and the wording of a failure are the same for each of them.
#include "modules/acquisition/remote.h"

#include <cmath>

#include "kernel/document.h"
#include "kernel/files/file_download.h"
#include "kernel/files/file_store.h"
#include "kernel/geom/geometry.h"
#include "kernel/json_members.h"
#include "kernel/net/http_client.h"
#include "kernel/url.h"
#include "kernel/validate/validate.h"
#include "modules/acquisition/common.h"
#include "modules/compute/stats.h"

namespace vuo {

namespace {

// A JSON exchange gets 15 seconds and the download of one delivered file gets 300, as a picture
// can take far longer to arrive than an answer.
constexpr std::uint64_t kRequestSeconds = 15;
constexpr std::uint64_t kDownloadSeconds = 300;
const char* const kDownloadFailed = "A delivered file could not be downloaded.";

// A provider stored without a text name still yields a readable sentence, because the word
// "provider" stands in for the name.
std::string provider_name(const Document& provider) {
    const std::string* name = json_text_member(provider.data, "name");
    return name ? *name : "provider";
}

// The last segment of the parsed path, still percent-encoded; the query is not part of the path.
std::string last_segment(const Url& url) {
    auto slash = url.path.rfind('/');
    // A path ending in "/a/b.tif" gives "b.tif", while one ending in "/a/" gives an empty text,
    // which makes remote_download use its default name.
    return slash == std::string::npos ? url.path : url.path.substr(slash + 1);
}

}  // namespace

// The words must be a verb phrase without a full stop, such as "did not answer", because the
// sentence is completed here.
Error provider_error(const Document& provider, std::string_view words) {
    return unavailable("The imagery provider \"" + provider_name(provider) + "\" " + std::string(words) +
                       ". Try again later.");
}

std::string supplier_path_id(std::string_view id) { return form_urlencode(id); }

Result<Json> provider_request(const Document& provider, const std::string& method, const std::string& path,
                              const std::optional<Json>& body) {
    const std::string* base = json_text_member(provider.data, "base_url");
    if (!base || base->empty()) return invalid("This provider has no web address.");
    // All trailing slashes go, so a base ending in "/api//" with the path "search" ends in
    // "/api/search". The path must therefore come without a leading slash, and identifiers in it
    // must already be encoded by supplier_path_id.
    std::string address = *base;
    while (!address.empty() && address.back() == '/') address.pop_back();
    address += "/" + path;

    // A refused address is answered with the error of the check itself; only failures after this
    // point are worded by provider_error.
    auto made = http_client_for_url(address, kRequestSeconds);
    if (!made) return made.error();
    auto& [client, checked] = *made;

    OutboundRequest request;
    request.method = method;
    // The request uses the address as the check returned it, not the text put together above, so
    // what was checked is what is asked for.
    request.url = checked.url;
    // An empty key counts as no key: the header is left out instead of being sent with an empty
    // token.
    if (const std::string* key = json_text_member(provider.data, "api_key"); key && !key->empty())
        request.headers.emplace_back("Authorization", "Bearer " + *key);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        // The replace handler puts a substitution character in place of invalid UTF-8; with the
        // default handler, dump would throw on such text.
        request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    auto answer = client.send(request);
    if (!answer) return provider_error(provider, "did not answer");
    // Only 2xx counts as success, so a redirect status that arrives here is also reported as a
    // refusal, with its code.
    if (answer->status < 200 || answer->status > 299)
        return provider_error(provider, "refused the request (code " + std::to_string(answer->status) + ")");
    auto parsed = read_json_body(std::move(*answer));
    if (!parsed) return provider_error(provider, "gave an answer we could not read");
    return std::move(*parsed);
}

// The limit sent here is only a request to the supplier; remote_search applies it again when it
// collects the scenes.
Json supplier_search_body(const Json& area, const ArchiveQuery& query) {
    return Json{{"aoi", area},
                {"from", time_text(query.start)},
                {"limit", query.limit},
                {"max_cloud", query.max_cloud},
                {"product", query.product},
                {"to", time_text(query.end)}};
}

Result<std::vector<Json>> remote_search(const Document& provider, const Json& area, const ArchiveQuery& query) {
    auto answer = provider_request(provider, "POST", "search", supplier_search_body(area, query));
    if (!answer) return answer.error();
    const Json* scenes = json_member(*answer, "scenes");
    // An empty array is a valid search with no result, while a missing or differently shaped
    // "scenes" member is a failure of the provider.
    if (!scenes || !scenes->is_array()) return provider_error(provider, "gave an answer we could not read");
    return collect_supplier_scenes(*scenes, query.product, query.limit);
}

bool usable_scene_id(const Json& id) {
    if (!id.is_string()) return false;
    const auto& text = id.get_ref<const std::string&>();
    // The size counts bytes, not characters: 100 two-byte characters fit, 101 do not.
    return !text.empty() && text.size() <= 200;
}

// Validation comes first, so the geometry functions only see well-formed GeoJSON. A valid point
// passes it but has no rings and is refused by the second step.
bool holds_polygon(const Json& geojson) {
    if (!validate_geojson(geojson)) return false;
    return !shape_rings(collect_geometries(geojson)).empty();
}

std::optional<Json> supplier_item_to_scene(const Json& item, const std::string& product) {
    const Json* id = json_member(item, "id");
    const Json* footprint = json_member(item, "footprint");
    if (!id || !usable_scene_id(*id) || !footprint || !holds_polygon(*footprint)) return std::nullopt;
    // A member the supplier left out becomes null, so each scene carries the same keys; a present
    // one is copied without a check of its type.
    auto copied = [&](const char* key) {
        const Json* v = json_member(item, key);
        return v ? *v : Json(nullptr);
    };
    const std::string* own_product = json_text_member(item, "product");
    const Json* area = json_member(item, "area_km2");
    // The supplier's own figure wins when it is a number; otherwise the area is computed from the
    // footprint.
    double km2 = area && area->is_number() ? area->get<double>() : geometry_area_km2(*footprint);
    return Json{{"id", *id},
                {"acquired_at", copied("acquired_at")},
                {"cloud_cover", copied("cloud_cover")},
                {"gsd_m", copied("gsd_m")},
                {"product", own_product ? *own_product : product},
                {"area_km2", finite_or_null(km2)},
                {"footprint", *footprint}};
}

// The limit counts kept scenes, not items read: with a limit of 2, the items bad, good, good, good
// give the second and third. A limit of 0 or less gives an empty list.
std::vector<Json> collect_supplier_scenes(const Json& items, const std::string& product, std::int64_t limit) {
    std::vector<Json> scenes;
    if (!items.is_array()) return scenes;
    for (const Json& item : items) {
        if (static_cast<std::int64_t>(scenes.size()) >= limit) break;
        if (auto scene = supplier_item_to_scene(item, product)) scenes.push_back(std::move(*scene));
    }
    return scenes;
}

Result<Document> remote_download(const Context& ctx, const std::string& address, const std::string& default_name) {
    auto made = http_client_for_url(address, kDownloadSeconds);
    if (!made) return made.error();
    auto& [client, checked] = *made;
    std::string name = last_segment(checked.url);
    if (name.empty()) name = default_name;

    OutboundRequest request;
    request.url = checked.url;
    AnswerIntoFile steps;
    // The status is judged in the head step, so the body of an error page is not kept as a
    // delivered file.
    steps.head = [](long status, const HttpHeaders&) -> std::optional<Error> {
        if (status < 200 || status > 299) return unavailable(kDownloadFailed);
        return std::nullopt;
    };
    // The cause is dropped on purpose here: an interrupted download reads the same to the user as
    // a refused one.
    steps.unfinished = [](const Error*, bool) { return unavailable(kDownloadFailed); };
    auto writer = stream_answer_to_file(ctx, client, std::move(request), steps);
    if (!writer) return writer.error();
    return finish_file_write(std::move(*writer), name, "", "acquisition");
}

}  // namespace vuo
