// Opens a data folder and reports what it found; the full command line replaces this later.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "kernel/config.h"
#include "kernel/engine/engine.h"

using namespace vuo;

static std::int64_t count_rows(Db& db, const char* sql) {
    auto rows = db_query_rows(db, sql, {});
    if (!rows || rows->empty()) return 0;
    if (auto* n = std::get_if<std::int64_t>(&(*rows)[0][0])) return *n;
    return 0;
}

int main(int argc, char** argv) {
    CLI::App app{"Vuo Zurur"};
    std::string data;
    app.add_option("--data", data, "The data folder");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError&) {
        std::cerr << "usage: vuo [--data PATH]\n";
        return 2;
    }

    Config config = config_from_env();
    if (!data.empty()) config.data = data;
    config.workers = 0;
    auto opened = open_engine(config);
    if (!opened) {
        std::cerr << "Error: " << opened.error().message << "\n";
        return exit_code(opened.error().kind);
    }
    Engine& engine = **opened;
    const Registry& reg = engine.registry;
    std::cout << "Vuo Zurur 0.2.0: data folder " << config.data.string() << "\n";
    std::cout << "database " << config.db_path().string() << ": " << count_rows(*engine.db, "SELECT count(*) FROM docs")
              << " documents, " << count_rows(*engine.db, "SELECT count(*) FROM kv") << " short-lived values\n";
    std::cout << "registry: " << reg.resources.size() << " resources, " << reg.commands.size() << " commands, "
              << reg.job_kinds.size() << " job kinds, " << reg.groups.size() << " groups, " << reg.start_hooks.size()
              << " start hooks, " << reg.ticks.size() << " ticks, " << reg.listeners.size() << " listeners\n";
    if (holds_folder_lock(engine))
        std::cout << "folder lock: held, " << engine.recovered_jobs << " interrupted jobs recovered\n";
    else
        std::cout << "folder lock: held by another process; job recovery and ticks are left to it\n";
    return 0;
}
