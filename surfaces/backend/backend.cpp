/*
 * Finds one named catalogue entry by a linear search through everything meta() returns.
 */
#include "surfaces/backend/backend.h"

namespace vuo {

Result<std::optional<Json>> Backend::catalog_entry(const std::string& section, const std::string& name) const {
    auto catalog = meta();
    if (!catalog) return catalog.error();
    auto it = catalog->is_object() ? catalog->find(section) : catalog->end();
    // A missing section, a section that is no array and an unknown name all end as an empty
    // optional; only a failing meta() gives an error.
    if (catalog->is_object() && it != catalog->end() && it->is_array()) {
        for (auto& entry : *it) {
            if (!entry.is_object()) continue;
            auto named = entry.find("name");
            if (named != entry.end() && named->is_string() && named->get_ref<const std::string&>() == name)
                return std::optional<Json>(std::move(entry));
        }
    }
    return std::optional<Json>();
}

}  // namespace vuo
