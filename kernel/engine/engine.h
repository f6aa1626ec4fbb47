#pragma once
// The shared state of one process: settings, database, registry, events and background bookkeeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/accounts/token_cache.h"
#include "kernel/config.h"
#include "kernel/context.h"
#include "kernel/db/database.h"
#include "kernel/engine/events.h"
#include "kernel/error.h"
#include "kernel/registry/registry.h"

namespace vuo {

struct SignInFailures {
    std::uint32_t count = 0;
    std::chrono::steady_clock::time_point first;
};

struct Engine : std::enable_shared_from_this<Engine> {
    explicit Engine(std::shared_ptr<const Registry> built)
        : shared_registry(std::move(built)), registry(*shared_registry) {}

    Config config;
    std::unique_ptr<Db> db;
    // Read only: engines opened with the same plain registration share the one built for the process.
    std::shared_ptr<const Registry> shared_registry;
    const Registry& registry;
    EventChannel events;
    std::mutex sign_in_mutex;
    std::map<std::string, SignInFailures> sign_in_failures;
    TokenActorCache token_actors;
    std::mutex tick_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> tick_runs;
    std::mutex threads_mutex;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};

    // The descriptor of vuo.lock while this engine owns the data folder, else -1.
    int lock_fd = -1;
    std::mutex lock_mutex;
    std::function<void()> on_folder_taken;  // under lock_mutex; see notify_when_folder_taken
    // How many interrupted jobs the recovery at open put right (0 when another process owns the folder).
    std::int64_t recovered_jobs = 0;
    // Seed rows the start hooks could not write and said so: an open that skipped one keeps no seed digest,
    // so the next open tries (and says) again.
    std::atomic<int> seed_rows_skipped{0};

    // Mail sender threads: the count of those whose work is not over lets an orderly exit wait for them, and
    // the threads are joined once it is (kernel/engine/mail_senders.h).
    std::mutex mail_mutex;
    std::condition_variable mail_idle;
    std::int64_t mail_senders = 0;
    std::vector<std::thread> mail_threads;
    std::vector<std::thread::id> mail_threads_ended;  // of mail_threads, the work is over

    // The assistant's answer threads, kept the same way (kernel/engine/answer_runs.h), and the ids of the
    // answers this process works on (a run or a decision), which a tidy-up must leave alone.
    std::mutex answers_mutex;
    std::condition_variable answers_idle;
    std::int64_t answer_runs = 0;
    std::vector<std::thread> answer_threads;
    std::vector<std::thread::id> answer_threads_ended;
    std::multiset<std::string> answers_here;

    ~Engine();
};

using EngineHandle = std::shared_ptr<Engine>;
using RegisterFn = std::function<void(Registry&)>;

// `modules` registers the program's modules after the kernel's built-ins (the program's main passes
// register_modules; the kernel knows no module). `extra` (tests) registers after the modules and before
// the registry check; either may be empty.
Result<EngineHandle> open_engine(const Config& config, const RegisterFn& modules, const RegisterFn& extra);

// Answers how many jobs it changed.
Result<std::int64_t> recover_jobs(Engine& engine);

// The registry's owner hooks, in registration order (a hook's exception is printed, never thrown).
void run_owner_hooks(const EngineHandle& engine);

// Only the owner of the data folder recovers jobs, claims jobs and runs ticks.
bool holds_folder_lock(Engine& engine);
// Takes the folder lock once the owner has gone, then recovers the jobs it left; true when held.
bool try_take_folder_lock(Engine& engine);
// For a stand-by: runs `standing_by` at once, and `taken` once, when this engine takes the folder over (both
// under the folder lock's mutex, so they come in that order). False, and neither runs, when it already owns
// the folder.
bool notify_when_folder_taken(Engine& engine, const std::function<void()>& standing_by, std::function<void()> taken);

inline Context system_context(const EngineHandle& engine) { return Context{system_actor(), engine}; }

}  // namespace vuo
