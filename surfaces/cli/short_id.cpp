/*
 * Turns the shortened ids that people copy from tables back into whole ids before an operation
 * runs. One start is resolved by walking the resource's list through the backend and collecting
 * the ids that begin with it. The other two entry points apply that to JSON values: a job's
 * payload is matched with the argument descriptions of its kind, and each described reference in
 * it is then resolved in place. Only an ambiguous start or a failed catalogue lookup stops the
 * caller.
 */
#include "surfaces/cli/short_id.h"

#include <set>

namespace vuo {
namespace {

constexpr std::size_t kWholeIdLength = 36;
constexpr std::size_t kShortIdPage = 200;
// What a table shows; shorter starts in an argument are taken as they are.
constexpr std::size_t kShortestReference = 8;

// Ids are lower-case UUIDs; anything else is looked up as given.
bool could_start_an_id(const std::string& id) {
    // A text of 36 characters or more is not a shortened id, so it costs no list requests.
    if (id.empty() || id.size() >= kWholeIdLength) return false;
    for (char c : id) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Used only to word the ambiguity message; a failed lookup or a missing name falls back to
// "document" instead of hiding that message behind another error.
std::string singular_of(const Backend& backend, const std::string& resource) {
    auto entry = backend.catalog_entry("resources", resource);
    if (entry && *entry) {
        auto it = (*entry)->find("singular");
        if (it != (*entry)->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return "document";
}

// A missing, negative or non-integer total counts as 0, which ends the walk after the page at
// hand.
std::uint64_t page_total(const Json& page) {
    if (!page.is_object() || !page.contains("total")) return 0;
    const Json& t = page["total"];
    if (t.is_number_unsigned()) return t.get<std::uint64_t>();
    if (t.is_number_integer() && t.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(t.get<std::int64_t>());
    return 0;
}

}  // namespace

Result<std::string> resolve_short_id(const Backend& backend, const std::string& resource, const std::string& id) {
    if (!could_start_an_id(id)) return id;
    // Ids are random, so no index holds their starts; the caller's own list is walked page by page.
    std::set<std::string> matches;
    // The offset grows by the items received, not by the page size: with 450 documents in full
    // pages it goes 0, 200, 400, and the walk ends at 450.
    std::uint64_t offset = 0;
    while (true) {
        Query query{{"limit", std::to_string(kShortIdPage)}, {"offset", std::to_string(offset)}};
        auto page = backend.list(resource, query);
        if (!page) return id;  // the operation itself says what is wrong
        std::size_t got = 0;
        if (page->is_object() && page->contains("items") && (*page)["items"].is_array()) {
            for (const auto& item : (*page)["items"]) {
                // Counted before the checks, since a malformed item still takes up a place in the
                // list.
                ++got;
                if (!item.is_object()) continue;
                auto it = item.find("id");
                if (it == item.end() || !it->is_string()) continue;
                const auto& text = it->get_ref<const std::string&>();
                // The set keeps an id once even if it turns up on two pages, so a repeat is not
                // taken for ambiguity.
                if (text.compare(0, id.size(), id) == 0) matches.insert(text);
            }
        }
        offset += got;
        // An empty page must end the loop, or the offset would stand still; a second match already
        // settles the answer.
        if (got == 0 || offset >= page_total(*page) || matches.size() > 1) break;
    }
    if (matches.size() == 1) return *matches.begin();
    if (matches.empty()) return id;
    return invalid("more than one " + singular_of(backend, resource) + " starts with \"" + id +
                   "\". Give more of the id.");
}

Result<void> resolve_reference_values(const Backend& backend, const Json& fields, Json& values) {
    if (!fields.is_array() || !values.is_object()) return {};
    for (const auto& field : fields) {
        if (!field.is_object()) continue;
        auto name = field.find("name");
        auto target = field.find("target");
        if (name == field.end() || !name->is_string() || target == field.end() || !target->is_string()) continue;
        // Values are looked up by the described name, so a value without a description is left
        // alone.
        auto value = values.find(name->get<std::string>());
        if (value == values.end() || !value->is_string() || value->get_ref<const std::string&>().size() < kShortestReference)
            continue;
        auto whole = resolve_short_id(backend, target->get<std::string>(), value->get<std::string>());
        // References replaced before an ambiguous one keep their whole ids in values.
        if (!whole) return whole.error();
        *value = std::move(*whole);
    }
    return {};
}

Result<void> resolve_job_payload(const Backend& backend, Json& enqueue_args) {
    if (!enqueue_args.is_object()) return {};
    auto kind = enqueue_args.find("kind");
    auto payload = enqueue_args.find("payload");
    if (kind == enqueue_args.end() || !kind->is_string() || payload == enqueue_args.end() || !payload->is_object())
        return {};
    auto entry = backend.catalog_entry("job_kinds", kind->get<std::string>());
    if (!entry) return entry.error();
    if (!*entry) return {};  // enqueuing says the kind is unknown
    auto args = (*entry)->find("args");
    if (args == (*entry)->end()) return {};
    // The payload is passed by reference into enqueue_args, so the caller's own object is updated.
    return resolve_reference_values(backend, *args, *payload);
}

}  // namespace vuo
