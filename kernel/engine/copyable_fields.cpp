/*
 * Tells whether a field may travel with a copied item, by exact, case-sensitive comparison with a
 * fixed set of names and the two lists the caller gives; being in one is enough to exclude it.
 */
#include "kernel/engine/copyable_fields.h"

#include <algorithm>

namespace vuo {

bool is_copyable_field(const std::string& name, const std::vector<std::string>& left_out,
                       const std::vector<std::string>& also_left_out) {
    static const char* const kNever[] = {"id", "org", "created_at", "updated_at", "created_by", "sensitivity"};
    for (const char* n : kNever) {
        if (name == n) return false;
    }
    auto listed = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
    return !listed(left_out) && !listed(also_left_out);
}

}  // namespace vuo
