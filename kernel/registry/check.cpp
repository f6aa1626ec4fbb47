/*
 * Looks through the registered resources for contradictions and returns the first one as an
 * internal error. It has to run after registration is complete, because a reference may point at a
 * resource added later.
 */
#include <set>

#include "kernel/registry/registry.h"

namespace vuo {

static bool is_reserved(const std::string& name) {
    return name == "id" || name == "org" || name == "created_at" || name == "updated_at" || name == "created_by";
}

Result<void> check_registry(const Registry& reg) {
    for (const auto& [rname, r] : reg.resources) {
        std::set<std::string> seen;
        for (const auto& f : r.fields) {
            if (is_reserved(f.name)) return internal_error(rname + ": field name " + f.name + " is reserved");
            if (!seen.insert(f.name).second) return internal_error(rname + ": field " + f.name + " is declared twice");
            if (f.kind == FieldKind::ref && !reg.resources.count(f.target))
                return internal_error(rname + "." + f.name + " points at unknown resource " + f.target);
        }
        // These two names are reserved and so cannot be in `seen`. Another reserved name, such as
        // "id", is refused as a sort field.
        if (r.sort != "updated_at" && r.sort != "created_at" && !seen.count(r.sort))
            return internal_error(rname + ": sort field " + r.sort + " does not exist");
    }
    return {};
}

}  // namespace vuo
