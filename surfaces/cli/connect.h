#pragma once
// The choice between the data folder in this process and a server, and the whoami subcommand.
#include <memory>

#include "kernel/config.h"
#include "kernel/engine/engine.h"
#include "surfaces/backend/backend.h"
#include "surfaces/cli/args.h"
#include "surfaces/cli/console.h"

namespace vuo {

// Held for one subcommand (for mcp as long as it serves). Releasing it stops a local engine's job threads
// before the backend and then the engine are let go.
struct BackendConnection {
    std::shared_ptr<Backend> backend;
    EngineHandle engine;  // only for the local backend
    bool remote = false;

    BackendConnection() = default;
    BackendConnection(BackendConnection&&) = default;
    BackendConnection& operator=(BackendConnection&&) = default;
    BackendConnection(const BackendConnection&) = delete;
    BackendConnection& operator=(const BackendConnection&) = delete;
    ~BackendConnection() { release(); }
    void release();
};

// The settings from the environment, with the data folder of --data when given.
Config cli_settings(const Global& global, const EnvLookup& env);

// --local goes straight to the data folder. Otherwise an address (--url or VUO_URL, else the saved one) with a
// token gives the server. The saved token goes only to the saved server: an address given for another server
// needs its own token. An address given without any token is refused; a saved address without a token, or
// no address at all, gives the data folder.
Result<BackendConnection> connect_backend(const Global& global, bool want_workers, Console& console);

Result<void> cli_whoami(const BackendConnection& connection, const Global& global, Console& console);

}  // namespace vuo
