/*
 * Turns a published JSON download list into notices about a newer version and about extras.
 * update_check takes the list from the key-value cache or, when nothing is cached, has
 * fetch_download_list request and cache it, then picks the fields it wants out of the result. Each
 * field goes through tolerant helpers that treat a missing or ill-typed member as absent, so a
 * malformed list yields fewer notices instead of an error. Errors come only from reading or
 * writing the cache.
 */
#include "kernel/config.h"
#include "kernel/engine/engine.h"
#include "kernel/net/http_client.h"
#include "kernel/text.h"
#include "kernel/validate/json_depth.h"
#include "modules/system/system.h"

namespace vuo {

namespace {

const char* const kCacheKey = "system:update-check";
const char* const kRunningVersion = "0.2.0";
constexpr std::int64_t kListLifetime = 21600;
// Shorter than kListLifetime, so a list that could not be had is tried again sooner, yet not on
// every call.
constexpr std::int64_t kFailureLifetime = 3600;
constexpr std::uint64_t kFetchSeconds = 5;
constexpr std::size_t kTextChars = 300;
constexpr std::size_t kMaxLinks = 4;
constexpr std::size_t kMaxExtras = 3;

// No list is built in: an installation that names none (VUO_UPDATE_URL unset) asks nobody.
const char* const kDefaultListAddress = "";

// Counts code points, not bytes, so the cut never falls inside a multi-byte character.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t pos = 0, count = 0;
    while (pos < text.size() && count < n) {
        if (!next_code_point(text, pos)) break;
        ++count;
    }
    return std::string(text.substr(0, pos));
}

// Blank text counts as absent, which lets callers supply their own default with value_or. Trimming
// comes before the cut, so leading white space does not use up the kTextChars.
std::optional<std::string> notice_text(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& raw = value.get_ref<const std::string&>();
    if (!valid_utf8(raw)) return std::nullopt;
    std::string_view trimmed = trim_white(raw);
    if (trimmed.empty()) return std::nullopt;
    return first_chars(trimmed, kTextChars);
}

// Gives a null Json for a missing member or a non-object, so lookups can be chained without
// checks. The reference points into `object` or at the shared null, so `object` must outlive it.
const Json& member(const Json& object, const char* name) {
    static const Json none;
    if (!object.is_object()) return none;
    auto it = object.find(name);
    return it == object.end() ? none : *it;
}

bool is_safe_link(std::string_view text) {
    if (text.size() < 8 || text.substr(0, 8) != "https://") return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        if (!cp) return false;
        if (is_white_space(*cp) || *cp == U'"' || *cp == U'<') return false;
    }
    return true;
}

Json collect_links(const Json& value) {
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (const Json& entry : value) {
        // Counts the links accepted so far, so entries skipped below do not use up a place.
        if (out.size() >= kMaxLinks) break;
        auto label = notice_text(member(entry, "label"));
        const Json& href = member(entry, "href");
        if (!label || !href.is_string() || !valid_utf8(href.get_ref<const std::string&>())) continue;
        std::string address(trim_white(href.get_ref<const std::string&>()));
        if (!is_safe_link(address)) continue;
        out.push_back(Json{{"label", *label}, {"href", address}});
    }
    return out;
}

bool newer_than_running(const std::string& version) {
    auto listed = version_numbers(version);
    auto running = version_numbers(kRunningVersion);
    // Compares number by number, not as text: "0.10.0" gives {0, 10, 0}, which is above {0, 2, 0}
    // because 10 > 2. When one list is the beginning of the other, the shorter one is lower, so
    // "0.2" is not newer than "0.2.0".
    return std::lexicographical_compare(running.begin(), running.end(), listed.begin(), listed.end());
}

std::optional<std::uint64_t> piece_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With n =
        // 1844674407370955161 a digit 5 still fits (it gives UINT64_MAX), while a digit 6 gives
        // none.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// The download list, or null when it cannot be had; either way it is cached.
Result<Json> fetch_download_list(Engine& engine, const std::string& address) {
    Json list = nullptr;
    if (auto url = parse_url(address)) {
        if (auto client = http_client(kFetchSeconds)) {
            OutboundRequest request;
            request.url = *url;
            if (auto response = client->send(request); response && response->status >= 200 && response->status <= 299)
                if (auto body = read_json_body(std::move(*response))) list = std::move(*body);
        }
    }
    // A failure is stored as the text "null". update_check reads that back as a null list, which
    // yields no notices and makes no new request until the entry expires.
    auto text = list.dump();
    if (auto r = kv_set(*engine.db, kCacheKey, text, list.is_null() ? kFailureLifetime : kListLifetime); !r)
        return r.error();
    return list;
}

}  // namespace

// The result has at least one number: empty text gives {0}. A suffix spoils its whole piece, so
// "1.2-beta" gives {1, 0}.
std::vector<std::uint64_t> version_numbers(const std::string& version) {
    std::string_view text = valid_utf8(version) ? trim_white(version) : std::string_view(version);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        out.push_back(piece_number(piece).value_or(0));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

Result<Json> update_check(const Context& ctx, const Json&) {
    std::string address = kDefaultListAddress;
    if (auto set = process_env()("VUO_UPDATE_URL"); set && valid_utf8(*set)) address = *set;
    std::string_view switch_text = trim_white(address);
    // Returns before the cache or the network is touched; "OFF" and " off " work as well.
    if (switch_text.empty() || ascii_lower(switch_text) == "off") return Json::array();

    Engine& engine = *ctx.engine;
    Json list = nullptr;
    auto cached = kv_get(*engine.db, kCacheKey);
    if (!cached) return cached.error();
    if (*cached) {
        JsonFault fault;
        // Cached text that does not parse leaves the list null, so the caller gets no notices
        // rather than an error.
        if (auto parsed = read_json_text(**cached, fault)) list = std::move(*parsed);
    } else {
        auto fetched = fetch_download_list(engine, address);
        if (!fetched) return fetched.error();
        list = std::move(*fetched);
    }

    Json notices = Json::array();
    const Json& version = member(list, "version");
    if (version.is_string() && newer_than_running(version.get<std::string>())) {
        const std::string v = version.get<std::string>();
        notices.push_back(Json{{"id", "update-" + v},
                               {"level", "info"},
                               {"title", notice_text(member(list, "title")).value_or("Vuo Zurur " + v + " is ready")},
                               {"body", notice_text(member(list, "notes")).value_or("")},
                               {"links", collect_links(member(list, "downloads"))}});
    }
    const Json& extras = member(list, "extras");
    if (extras.is_array()) {
        std::size_t looked = 0;
        for (const Json& extra : extras) {
            // Unlike the links, this counts the entries looked at: an extra without an id or title
            // still uses up one of the kMaxExtras.
            if (looked++ >= kMaxExtras) break;
            auto id = notice_text(member(extra, "id"));
            auto title = notice_text(member(extra, "title"));
            if (!id || !title) continue;
            notices.push_back(Json{{"id", "extra-" + *id},
                                   {"level", "info"},
                                   {"title", *title},
                                   {"body", notice_text(member(extra, "body")).value_or("")},
                                   {"links", collect_links(member(extra, "links"))}});
        }
    }
    return notices;
}

void register_update_check(Registry& reg) {
    add_command(reg, command_permission(
                         command_help(new_command("system.update_check", "New versions and extras", update_check),
                                      "Notices about a newer Vuo Zurur and new extras (such as the AI skills pack), "
                                      "read from the public download list. Empty when offline or switched off "
                                      "(VUO_UPDATE_URL=off)."),
                         "system:read"));
}

}  // namespace vuo
