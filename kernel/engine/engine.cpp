#include "kernel/engine/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "kernel/builtin/builtin.h"
#include "kernel/engine/recovery.h"
#include "kernel/engine/seed_check.h"
#include "kernel/jobs/threads.h"

namespace vuo {

Engine::~Engine() {
    // A sender holds the engine until its work is over: the last one may be the thread ending it, and every
    // other has no more than its end to run.
    for (auto* threads : {&mail_threads, &answer_threads}) {
        for (auto& t : *threads) {
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }
    events.close();
    if (lock_fd >= 0) ::close(lock_fd);
}

// Opens vuo.lock and tries to own it. -1 with `busy` set when another process holds it.
static Result<int> try_lock_file(const std::filesystem::path& data, bool& busy) {
    busy = false;
    std::string path = (data / "vuo.lock").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return internal_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
        busy = true;
        return -1;
    }
    return internal_error(std::string("cannot lock ") + path + ": " + std::strerror(err));
}

Result<std::int64_t> recover_jobs(Engine& engine) { return recover_jobs_statement(*engine.db, now_text(), 3); }

bool holds_folder_lock(Engine& engine) {
    std::lock_guard<std::mutex> g(engine.lock_mutex);
    return engine.lock_fd >= 0;
}

bool try_take_folder_lock(Engine& engine) {
    std::lock_guard<std::mutex> g(engine.lock_mutex);
    if (engine.lock_fd >= 0) return true;
    bool busy = false;
    auto fd = try_lock_file(engine.config.data, busy);
    if (!fd || *fd < 0) return false;
    engine.lock_fd = *fd;
    // The old owner is gone, so whatever it left running is ours to put right.
    if (auto r = recover_jobs(engine)) engine.recovered_jobs += *r;
    if (auto handle = engine.weak_from_this().lock()) run_owner_hooks(handle);
    if (engine.on_folder_taken) {
        auto taken = std::move(engine.on_folder_taken);
        engine.on_folder_taken = nullptr;
        taken();
    }
    return true;
}

bool notify_when_folder_taken(Engine& engine, const std::function<void()>& standing_by, std::function<void()> taken) {
    std::lock_guard<std::mutex> g(engine.lock_mutex);
    if (engine.lock_fd >= 0) return false;
    standing_by();
    engine.on_folder_taken = std::move(taken);
    return true;
}

void run_owner_hooks(const EngineHandle& engine) {
    for (const auto& entry : engine->registry.owner_hooks) {
        try {
            entry.hook(engine);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s failed: %s\n", entry.name.c_str(), e.what());
        }
    }
}

static Result<void> run_start_hook(const Registry::StartHookEntry& entry, const Context& ctx) {
    Result<void> r;
    try {
        r = entry.hook(ctx);
    } catch (const std::exception& e) {
        r = Error{ErrorKind::internal, e.what()};
    } catch (...) {
        r = Error{ErrorKind::internal, "unknown exception"};
    }
    // The first administrator's settings are the operator's to mend, not a fault of the program.
    if (!r && r.error().kind == ErrorKind::invalid && entry.name == "builtin.admin") return r.error();
    if (!r) return internal_error("seed " + entry.name + " failed: " + r.error().message);
    return {};
}

static Result<std::shared_ptr<const Registry>> build_registry(const RegisterFn& modules, const RegisterFn& extra) {
    auto registry = std::make_shared<Registry>();
    registry->step = 0;
    register_builtins(*registry);
    if (modules) modules(*registry);
    if (extra) {
        registry->step = -1;
        extra(*registry);
    }
    if (auto r = check_registry(*registry); !r) return r.error();
    return std::shared_ptr<const Registry>(std::move(registry));
}

// A plain registration function declares the same things at every open, so a process builds and checks
// its registry once and every engine opened with it shares that one; copying it took a tenth of an open.
// Registrations with an extra step (tests) are built at each open. What is built stays until the process
// ends: freeing it at exit would only cost a one-shot command time.
using PlainRegistration = void (*)(Registry&);

static bool is_plain_registration(const RegisterFn& modules, const RegisterFn& extra) {
    return !extra && modules && modules.target<PlainRegistration>();
}

static Result<std::shared_ptr<const Registry>> registry_for(const RegisterFn& modules, const RegisterFn& extra) {
    using Plain = PlainRegistration;
    if (!is_plain_registration(modules, extra)) return build_registry(modules, extra);
    const Plain* plain = modules.target<Plain>();
    static std::mutex mutex;
    static auto* built = new std::map<Plain, std::shared_ptr<const Registry>>();
    std::lock_guard<std::mutex> g(mutex);
    auto& shared = (*built)[*plain];
    if (!shared) {
        auto registry = build_registry(modules, extra);
        if (!registry) return registry.error();
        shared = std::move(*registry);
    }
    return shared;
}

Result<EngineHandle> open_engine(const Config& config, const RegisterFn& modules, const RegisterFn& extra) {
    std::error_code ec;
    std::filesystem::create_directories(config.data, ec);
    if (ec) return internal_error(config.data.string() + ": " + ec.message());

    bool busy = false;
    auto lock_fd = try_lock_file(config.data, busy);
    if (!lock_fd) return lock_fd.error();
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } fd_guard{*lock_fd};

    auto db = open_database(config.db_path());
    if (!db) return db.error();
    (*db)->reads_on_writer = true;
    if (auto r = kv_purge(**db); !r) return r.error();

    auto registry = registry_for(modules, extra);
    if (!registry) return registry.error();

    auto engine = std::make_shared<Engine>(std::move(*registry));
    engine->config = config;
    engine->db = std::move(*db);
    engine->lock_fd = fd_guard.fd;
    fd_guard.fd = -1;

    auto seeds = check_seeds(*engine, is_plain_registration(modules, extra));
    if (!seeds) return seeds.error();
    Context ctx = system_context(engine);
    // A hook that keeps seeded rows is skipped while the folder is as its digest says and nothing has been
    // written in this open yet; after a write the rest run, as they would without a digest.
    bool wrote = false;
    const auto& hooks = engine->registry.start_hooks;
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        if (!wrote && seeds->current) wrote = open_wrote(*engine, *seeds);
        if (seeds->current && !wrote && hook_keeps_rows(hooks[i], engine->config)) continue;
        if (auto r = run_start_hook(hooks[i], ctx); !r) return r.error();
        if (auto r = note_hook_ran(*engine, *seeds, i); !r) return r.error();
    }
    if (auto r = keep_seed_digest(*engine, *seeds); !r) return r.error();

    if (engine->lock_fd >= 0) {
        auto r = recover_jobs(*engine);
        if (!r) return r.error();
        engine->recovered_jobs = *r;
    }
    // From here other threads may use the database.
    if (auto r = finish_open_reads(*engine->db); !r) return r.error();
    if (engine->lock_fd >= 0) run_owner_hooks(engine);
    start_job_threads(engine);
    return engine;
}

}  // namespace vuo
