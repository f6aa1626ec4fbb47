#pragma once
// The generic API over every registered resource, and commands by name.
#include <string>

#include "surfaces/http/frame.h"
#include "surfaces/http/router.h"

namespace vuo {

// The engine operation of each route; the handlers below wrap them in the request frame.
EngineOperation list_operation(std::string resource, QueryMap query);
EngineOperation create_operation(std::string resource, Json body);
EngineOperation get_operation(std::string resource, std::string id);
EngineOperation update_operation(std::string resource, std::string id, Json change);
EngineOperation delete_operation(std::string resource, std::string id);
EngineOperation action_operation(std::string resource, std::string id, std::string action, Json args);
EngineOperation command_operation(std::string name, Json args);

Reply handle_list(const AppState& app, HttpRequest& request);     // GET /api/v1/{resource}
Reply handle_create(const AppState& app, HttpRequest& request);   // POST /api/v1/{resource}, 201
Reply handle_get(const AppState& app, HttpRequest& request);      // GET /api/v1/{resource}/{id}
Reply handle_update(const AppState& app, HttpRequest& request);   // PATCH /api/v1/{resource}/{id}
Reply handle_delete(const AppState& app, HttpRequest& request);   // DELETE /api/v1/{resource}/{id}
Reply handle_action(const AppState& app, HttpRequest& request);   // POST /api/v1/{resource}/{id}/actions/{action}
Reply handle_command(const AppState& app, HttpRequest& request);  // POST /api/v1/commands/{name}

}  // namespace vuo
