#pragma once
// Public links: a shared map, the features of one of its data layers and a published story, answered to
// anyone holding the link, with the rights of the person who made it.
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

struct Engine;

struct SharedMap {
    Document map;
    Context sharer;  // the active person in public_shared_by
};

// not_found "this link is not valid" for a token that is not 68 bytes beginning "vuo_" (the database is not
// asked) and for one no document holds; the lookup is by the token's digest.
Result<Document> find_by_public_token(Engine& engine, const std::string& kind, const std::string& token);
// The map behind the link when it is neither private nor sensitive and its sharer is active and still sees it.
Result<SharedMap> open_shared_map(const Context& ctx, const std::string& token);
// Each name's stored value (null when missing), then "updated_at".
Json public_fields(const Document& doc, const std::vector<std::string>& names);

Result<Json> public_workspace(const Context& ctx, const Json& args);
Result<Json> public_features(const Context& ctx, const Json& args);
Result<Json> public_story(const Context& ctx, const Json& args);

}  // namespace vuo
