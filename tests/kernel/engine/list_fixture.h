#pragma once
// Resources and actors for the reading and listing tests: each scope, an owner field, private sharing,
// a parent, sensitivity, secret and kept-on-server fields, a read permission and a superadmin-only resource.
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::list_testing {

// notes (org): name (search), state, n, score, done, tags, pw (secret), recipe (long, search, kept on server),
//   artifact (tags, kept on server), sensitivity, cfg (json), shape (geo); snotes (shared), gnotes (global), vault (superadmin only),
//   tasks (owner "user"), boards (sharing), cards (parent board), comments (read permission "boards:read"),
//   counters (no text-like field), memos (no search flag), and jobs when nothing else declares it.
void register_list_resources(Registry& reg);

struct ListKit {
    TestKit kit;
    Context as(const Actor& actor) const { return Context{actor, kit.engine}; }
    Context system() const { return kit_system_context(kit); }
    Engine& engine() const { return *kit.engine; }
    // Inserts a row; when `at` is given it becomes both created_at and updated_at.
    std::string put(const std::string& kind, const std::optional<std::string>& org, const Json& data,
                    const std::optional<std::string>& created_by = std::nullopt,
                    const std::optional<std::string>& at = std::nullopt) const;
};

ListKit start_list_kit();

// A person of an organisation (or none) with the given patterns and clearance.
Actor person(const std::string& user, const std::optional<std::string>& org,
             std::vector<std::string> patterns = {"*:read"}, std::int64_t clearance = 0);
Actor superadmin();  // no organisation, patterns ["*"]
Actor anonymous();   // no user, no patterns

// The ids of a result, in order.
std::vector<std::string> ids_of(const std::vector<Document>& docs);

}  // namespace vuo::list_testing
