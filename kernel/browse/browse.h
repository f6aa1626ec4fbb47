#pragma once
// Screens of cards for a resource (maps, labeling projects): the fields, actions and commands a module adds
// to make its resource browsable, with favourites, archiving, sharing and paging.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

using CardFunction = std::function<Json(const Context&, const Document&)>;

struct BrowseSpec {
    std::string kind;
    std::string shared_with_field;               // the list of user ids a document is shared with
    CardFunction card;                           // the module's own card members
    std::optional<std::string> sharing_field;    // its value "org" shares with the whole organisation
    std::optional<std::string> completed_state;  // the "status" value that means done
};

// "archived" and "starred_by", to append to the resource's fields.
std::vector<Field> browse_fields();
// star, unstar, archive and unarchive.
std::vector<Action> browse_actions(const std::string& resource);
Command browse_command(std::string name, std::string title, std::string help, std::optional<std::string> permission,
                       BrowseSpec spec);
Command colleagues_command(std::string name, std::string title, std::optional<std::string> permission);

// For the resource's hooks: every text id in data[field] must be a user of the caller's organisation.
Result<void> check_people_in_org(const Context& ctx, const Json& data, const std::string& field);

Result<Json> browse_list(const Context& ctx, const BrowseSpec& spec, const Json& args);

// Creator id -> the name shown on cards; lives for one browse call.
using OwnerNameCache = std::map<std::string, std::string>;
Json browse_card(const Context& ctx, const BrowseSpec& spec, const Document& doc, const std::string& user_id,
                 OwnerNameCache& cache);

// Changes "starred_by" alone, under one hold of the database lock: no validation, hooks, history or event,
// and updated_at stays.
Result<Json> set_starred(const Context& ctx, const Document& doc, bool flag);
Result<void> write_starred(DbLock& lock, const std::string& id, const std::string& user_id, bool flag);
// An ordinary change through update_doc.
Result<Json> set_archived(const Context& ctx, const std::string& resource, const Document& doc, bool flag);

Result<Json> list_colleagues(const Context& ctx);
Json person_row(const Document& user);

// By lower-cased "name" (no text counts as ""), reversed when desc: negative, 0 or positive.
int compare_by_name(const Document& a, const Document& b, bool desc);

}  // namespace vuo
