/*
 * Tests whether a map server answers, and copies a source together with its features. The test
 * turns the stored address into one real request, sends it, and reports status, content type and
 * time without reading the body. The copy counts the features first, creates the new source, then
 * moves the features over page by page, each page starting after the last feature of the one
 * before. If a page fails, the new source is deleted again and the caller gets the first error.
 * Both are offered as actions on resources that must be extended through the registry.
 */
#include "modules/sources/tools.h"

#include <date/date.h>

#include <chrono>

#include "kernel/clock.h"
#include "kernel/engine/create.h"
#include "kernel/engine/write.h"
#include "kernel/net/http_client.h"
#include "kernel/registry/registry.h"
#include "kernel/text.h"
#include "kernel/url.h"

namespace vuo {

namespace {

constexpr const char* kNoAnswer = "The map server did not answer. Check the address and try again.";
constexpr const char* kBadWmsAddress = "The map server address is not a valid web address.";
// Only these fields pass from the original to the copy. A field added to sources stays behind
// until it is listed here; name and org are set separately in duplicate_source.
constexpr const char* kCopiedFields[] = {"kind",    "category", "description", "uri",         "file",
                                         "format",  "schema",   "style",       "license",     "provider",
                                         "tags",    "sensitivity", "refresh_secs", "meta",    "status"};

// The fallback covers a missing field and one that is not a string. An empty string is returned as
// it stands.
std::string data_text(const Document& doc, const char* name, std::string fallback) {
    auto it = doc.data.find(name);
    if (it == doc.data.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, because an empty one matches everywhere and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Only tab and visible ASCII are shown; anything else could be a forged or garbled header.
std::string visible_content_type(const OutboundResponse& response) {
    auto value = response.header("Content-Type");
    if (!value) return {};
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return {};
    return *value;
}

Result<std::string> wms_capabilities_address(const std::string& address) {
    auto url = parse_url(address);
    // This depends on the exact wording of the error from parse_url. If that text changes, other
    // schemes get the general message about a bad address instead.
    if (!url) {
        // Another scheme is a web address all the same: the outbound check names what is wrong with it.
        if (url.error().message == "must be an http or https address") return address;
        return invalid(kBadWmsAddress);
    }
    const std::string pairs = form_urlencode("service") + "=" + form_urlencode("WMS") + "&" +
                              form_urlencode("request") + "=" + form_urlencode("GetCapabilities");
    // A query already in the address is kept in front: "map=a" becomes
    // "map=a&service=WMS&request=GetCapabilities".
    url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
    return url_text(*url);
}

// A name of nothing but white space counts as not given. A source called "Rivers" then becomes
// "Rivers (copy)", and one without a name "Source (copy)".
std::string chosen_copy_name(const Document& source, const Json& args) {
    if (auto it = args.find("name"); it != args.end() && it->is_string()) {
        std::string_view trimmed = trim_white(it->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return data_text(source, "name", "Source") + " (copy)";
}

// Copies every feature page by page; answers the first failure.
Result<void> copy_features(const Context& ctx, const std::string& from_org, const std::string& from,
                           const std::string& to_org, const std::string& to) {
    // Empty for the first page. The loop ends on an empty page, so a source of exactly 5,000
    // features takes two reads.
    std::optional<FeatureCursor> after;
    for (;;) {
        auto page = list_features_after(*ctx.engine, from_org, from, std::nullopt, after, kCopyPageSize);
        if (!page) return page.error();
        if (page->empty()) return {};
        std::vector<NewFeature> copies;
        copies.reserve(page->size());
        for (const Document& feature : *page) copies.push_back(feature_copy_record(feature));
        // Each page is inserted by its own call, so a failure on a later page leaves the earlier
        // ones in the target for the caller to remove.
        if (auto r = insert_features(*ctx.engine, to_org, to, ctx.actor.user_id, copies); !r) return r.error();
        const Document& last = page->back();
        auto seq = last.data.find("seq");
        // The cursor needs both seq and id of the last feature; a seq that is missing or not an
        // integer is taken as 0.
        after = FeatureCursor{seq != last.data.end() && seq->is_number_integer() ? seq->get<std::int64_t>() : 0, last.id};
    }
}

}  // namespace

// Two months in a row last at most 62 days, so the month named is at least two before the current
// one. On 1 March 2024 "month" gives 2023_12 and any other step gives 2024-02-28.
std::string time_placeholder_value(const std::string& time_step) {
    const auto today = date::floor<date::days>(wall_now());
    if (time_step == "month") return date::format("%Y_%m", today - date::days{62});
    return date::format("%Y-%m-%d", today - date::days{2});
}

Result<std::string> map_server_test_address(const Document& server) {
    const std::string url = data_text(server, "url", "");
    // A server without a kind is treated as a tile template. A template ending in
    // "{z}/{x}/{y}.png" then asks for "0/0/0.png", and placeholders that do not occur change
    // nothing.
    if (data_text(server, "kind", "") == "wms") return wms_capabilities_address(url);
    std::string address = url;
    replace_all(address, "{s}", "a");
    replace_all(address, "{time}", time_placeholder_value(data_text(server, "time_step", "day")));
    replace_all(address, "{z}", "0");
    replace_all(address, "{x}", "0");
    replace_all(address, "{y}", "0");
    return address;
}

// An error status is still a successful probe: a 404 gives a result with ok false. An error comes
// back only when the address is refused, no client can be made or no response arrives.
Result<Json> probe_map_server(const Document& server) {
    auto address = map_server_test_address(server);
    if (!address) return address.error();
    auto client = http_client_for_url(*address, kMapServerCheckSeconds);
    if (!client) return client.error();

    OutboundRequest request;
    request.url = client->second.url;
    // The answer is judged by its status and headers; a tile or a capabilities document can be large.
    request.on_body = [](std::string_view) { return false; };
    // The steady clock keeps the measured time right even if the system time is set during the
    // request.
    const auto started = std::chrono::steady_clock::now();
    auto response = client->first.send(request);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!response) return unavailable(kNoAnswer);

    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return Json{{"content_type", visible_content_type(*response)},
                {"ms", static_cast<std::int64_t>(ms)},
                {"ok", response->status >= 200 && response->status <= 299},
                {"status", response->status}};
}

// A field of the wrong type is skipped, not converted, so a numeric fid leaves the copy without
// one. The document id and seq are not carried over.
NewFeature feature_copy_record(const Document& feature) {
    NewFeature copy;
    const Json& data = feature.data;
    if (auto it = data.find("fid"); it != data.end() && it->is_string()) copy.fid = it->get<std::string>();
    if (auto it = data.find("label"); it != data.end() && it->is_string()) copy.label = it->get<std::string>();
    if (auto it = data.find("geometry"); it != data.end() && !it->is_null()) copy.geometry = *it;
    if (auto it = data.find("properties"); it != data.end() && it->is_object()) copy.properties = *it;
    return copy;
}

Result<Json> duplicate_source(const Context& ctx, const Document& source, const Json& args) {
    if (!source.org) return invalid("This source does not belong to an organization.");
    // Counting comes before anything is created, so a refused copy leaves nothing behind. Exactly
    // 100,000 features still pass.
    auto count = count_features(*ctx.engine, *source.org, source.id, std::nullopt);
    if (!count) return count.error();
    if (*count > kMaxCopiedFeatures)
        return invalid("This source has more than 100000 features, which is too many to copy. Use an export instead.");

    const std::string name = chosen_copy_name(source, args);
    Json data = Json::object();
    // Null fields are left out, so the new source is created as if they had not been given.
    for (const char* field : kCopiedFields)
        if (auto it = source.data.find(field); it != source.data.end() && !it->is_null()) data[field] = *it;
    data["name"] = name;
    // A system administrator copying another organisation's source: the copy stays with the features'
    // organisation, which every feature operation below uses.
    if ((ctx.actor.superadmin || ctx.actor.system) && ctx.actor.org_id != source.org) data["org"] = *source.org;

    // The source has to exist before its features, since they are inserted under its new id.
    auto made = create_doc(ctx, "sources", std::move(data));
    if (!made) return made.error();
    const std::string org = made->org.value_or(*source.org);

    // The half-filled copy is deleted in the system context, so the caller's own rights do not
    // decide the cleanup. The result of that deletion is ignored, and the caller sees why the copy
    // failed.
    if (auto copied = copy_features(ctx, *source.org, source.id, org, made->id); !copied) {
        (void)delete_doc(as_system(ctx), "sources", made->id);
        return copied.error();
    }
    // Counted in the new source, so the answer tells what was really stored there and not what the
    // first count promised.
    auto final_count = count_features(*ctx.engine, org, made->id, std::nullopt);
    if (!final_count) return final_count.error();
    return Json{{"feature_count", *final_count}, {"id", made->id}, {"name", name}};
}

void register_source_tools(Registry& reg) {
    extend_resource(reg, "sources", [](Resource& r) {
        r.actions.push_back(action_arg(
            action_help(new_action("duplicate", "Make a copy", duplicate_source),
                        "Copies the source and all its features into a new source."),
            field_help(text_field("name"), "Name of the copy. Default: the name followed by (copy)")));
    });
    // The check changes nothing stored, so the right to read sources is enough to run it.
    extend_resource(reg, "map_servers", [](Resource& r) {
        r.actions.push_back(action_permission(
            action_help(new_action("check", "Test the connection",
                                   [](const Context&, const Document& server, const Json&) { return probe_map_server(server); }),
                        "Asks the map server for one tile and tells you whether it answered."),
            "sources:read"));
    });
}

}  // namespace vuo
