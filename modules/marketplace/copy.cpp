/*
 * Copies a listed item into the buyer's organisation as a new document with its own id.
 * copy_listing_asset filters the item's fields, finds a title the buyer is not using, stores a
 * source's file again under the buyer, creates the document and then copies the features across in
 * pages. Two contexts run through it: the seller's for reading the file and the features, the
 * buyer's for lookups and writes. Nothing here wraps the steps in a transaction, so a failure
 * after a write is followed by deletes of what was already made.
 */
#include "kernel/engine/access.h"
#include "kernel/engine/copyable_fields.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "modules/marketplace/marketplace.h"
#include "modules/sources/tools.h"

namespace vuo {

namespace {

constexpr int kLastCopyNumber = 998;

// References the buyer cannot see would fail the create, or hand the buyer ids of the seller's documents.
void drop_hidden_references(const Context& buyer, const Resource& resource, Json& data) {
    const Registry& reg = buyer.engine->registry;
    for (const Field& field : resource.fields) {
        if (field.kind != FieldKind::ref && field.kind != FieldKind::file) continue;
        auto it = data.find(field.name);
        if (it == data.end() || !it->is_string()) continue;
        // A file field is looked up in "files" whatever its target says. The loop walks the
        // resource's fields, not data, so erasing a member does not disturb it.
        const Resource* target = reg.resource(field.kind == FieldKind::file ? std::string("files") : field.target);
        if (!target || !load_visible_doc(buyer, *target, it->get<std::string>())) data.erase(it);
    }
}

Result<std::string> free_name(const Context& buyer, const ListingAssetKind& row, const std::string& base) {
    std::string candidate = base;
    // Tries the bare name, then " (2)" up to " (998)". With "Roads" and "Roads (2)" taken, n is 3
    // when the second one is found, so the answer is "Roads (3)".
    for (int n = 2;; ++n) {
        auto found = find_first_doc(buyer, row.resource, row.title_field, candidate);
        if (!found) return found.error();
        if (!*found) return candidate;
        if (n > kLastCopyNumber) return conflict("You already have too many items with this name.");
        candidate = base + " (" + std::to_string(n) + ")";
    }
}

// Both documents must have an organisation, because both are dereferenced here; the caller tests
// that first.
Result<void> copy_features(const Context& seller, const Context& buyer, const Document& item, const Document& made) {
    std::int64_t offset = 0;
    for (;;) {
        auto page = list_features(*seller.engine, *item.org, item.id, std::nullopt, kCopyPageSize, offset);
        if (!page) return page.error();
        // An empty page is the end mark, so a short last page still costs one more read.
        if (page->empty()) return {};
        std::vector<NewFeature> batch;
        batch.reserve(page->size());
        for (const Document& feature : *page) batch.push_back(feature_copy_record(feature));
        if (auto r = insert_features(*buyer.engine, *made.org, made.id, buyer.actor.user_id, batch); !r)
            return r.error();
        offset += static_cast<std::int64_t>(batch.size());
    }
}

}  // namespace

std::vector<std::string> secret_field_names(const std::vector<Field>& fields) {
    std::vector<std::string> names;
    for (const Field& field : fields)
        if (field.kind == FieldKind::secret) names.push_back(field.name);
    return names;
}

Result<std::string> copy_listing_asset(const Context& seller, const Context& buyer, const ListingAssetKind& row,
                                       const Document& item, const Json& origin) {
    const Resource* resource = buyer.engine->registry.resource(row.resource);
    const bool has_meta = resource && resource->find_field("meta");
    const bool has_sensitivity = resource && resource->find_field("sensitivity");
    const std::vector<std::string> secrets = resource ? secret_field_names(resource->fields) : std::vector<std::string>{};

    Json data = Json::object();
    for (const auto& [key, value] : item.data.items())
        if (is_copyable_field(key, row.cleared_on_copy, secrets)) data[key] = value;
    // The seller's meta is dropped even when the resource has no such field; a resource that has
    // one gets a meta holding just the origin.
    data.erase("meta");
    if (has_meta) data["meta"] = Json{{"origin", origin}};
    // Set before the fix-up runs and taken out again below when the resource has no such field, so
    // the seller's level is not carried over.
    data["sensitivity"] = 0;
    if (row.copy_fix_up) row.copy_fix_up(data);
    if (resource) drop_hidden_references(buyer, *resource, data);

    auto title = item.data.find(row.title_field);
    // Read from the item, because data has already been filtered. A title that is missing or not
    // text becomes "Copy".
    const std::string base = title != item.data.end() && title->is_string() ? title->get<std::string>() : "Copy";
    if (!has_sensitivity) data.erase("sensitivity");

    auto name = free_name(buyer, row, base);
    if (!name) return name.error();
    data[row.title_field] = *name;

    // Kept so that the failure paths below can delete the stored file.
    std::optional<std::string> new_file;
    if (auto file = item.data.find("file"); row.kind == "source" && file != item.data.end() && file->is_string()) {
        // Read as the seller and stored as the buyer, so the copy points at a file of its own and
        // not at the seller's.
        auto loaded = read_stored_file(seller, file->get<std::string>());
        if (!loaded) return loaded.error();
        auto file_name = loaded->file.data.find("name");
        auto mime = loaded->file.data.find("mime");
        auto stored = store_file_bytes(buyer,
                                       file_name != loaded->file.data.end() && file_name->is_string() ? file_name->get<std::string>() : "file",
                                       mime != loaded->file.data.end() && mime->is_string() ? mime->get<std::string>() : "",
                                       loaded->bytes, "marketplace");
        if (!stored) return stored.error();
        new_file = stored->id;
        data["file"] = *new_file;
    }

    auto made = create_doc(buyer, row.resource, std::move(data));
    if (!made) {
        // The result of the delete is dropped, so the caller gets the error that stopped the copy.
        if (new_file) (void)delete_doc(buyer, "files", *new_file);
        return made.error();
    }
    // Features are stored per organisation, so this step runs when both documents have one.
    if (item.org && made->org) {
        if (auto copied = copy_features(seller, buyer, item, *made); !copied) {
            (void)delete_doc(buyer, row.resource, made->id);
            if (new_file) (void)delete_doc(buyer, "files", *new_file);
            return copied.error();
        }
    }
    return made->id;
}

}  // namespace vuo
