/*
 * Opens an engine on a temporary folder for a test and makes contexts to act in it.
 * set_test_kit_modules must come before start_test_kit, since opening fails without the modules.
 * start_test_kit builds the settings, applies the caller's edit, opens the engine and takes the
 * organization from the administrator's account; the context functions then find or create users
 * there. A failed step throws, while open_kit_engine returns its Error.
 */
#include "kernel/testkit/testkit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "kernel/accounts/user_account.h"
#include "kernel/accounts/user_actor.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/answer_runs.h"
#include "kernel/engine/mail_senders.h"
#include "kernel/text.h"

namespace vuo {

namespace {

// Shared by all kits of the process, so generated user names and slugs do not repeat within it.
std::atomic<std::uint64_t> test_counter{0};

[[noreturn]] void fail_step(const std::string& step, const std::string& detail = {}) {
    throw std::runtime_error("test kit: " + step + (detail.empty() ? "" : ": " + detail));
}

Document find_admin(const EngineHandle& engine, const char* missing_step) {
    // Searches by the address in the engine's settings, so an edit that changes it still finds the
    // right account.
    auto found = find_docs_by_field(*engine, "users", "email", Json(engine->config.admin_email), 1);
    if (!found) fail_step("lookup", found.error().message);
    if (found->empty()) fail_step(missing_step);
    return found->front();
}

Context context_of(const EngineHandle& engine, const Document& user) {
    auto actor = actor_for_user(*engine, user);
    if (!actor) fail_step("principal", actor.error().message);
    return Context{std::move(*actor), engine};
}

}  // namespace

TestKit::~TestKit() {
    if (engine && live_answer_runs(*engine) > 0) {
        // A background answer still working ends at its next look at the stop flag.
        engine->stop.store(true);
        wait_for_answer_runs(*engine, kMailExitWaitSeconds);
    }
    // Background work is waited for before the handle and the folder go, as it may still use both.
    // A kit whose engine failed to open skips to removing its folder.
    if (engine) wait_for_mail_senders(*engine, kMailExitWaitSeconds);
    engine.reset();
    if (!folder.empty()) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder, ec);
    }
}

std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) fail_step("temporary folder");
    return pattern;
}

Config test_config(const std::filesystem::path& folder) {
    Config c;
    c.data = folder;
    c.bind = "127.0.0.1:0";
    c.public_url = "http://127.0.0.1";
    c.admin_email = kKitAdminEmail;
    c.admin_password = kKitAdminPassword;
    c.workers = 0;
    c.password_cost = 1000;
    c.session_hours = 24;
    c.allow_signup = false;
    c.max_upload_mb = 64;
    c.nominatim_url.reset();
    c.billing = true;
    c.welcome_credits = 0.0;
    c.mcp_readonly = false;
    c.basemap_url = "";
    c.llm_provider.reset();
    c.llm_url.reset();
    c.llm_key.reset();
    c.llm_model.reset();
    return c;
}

namespace {

// Set once by the test program's main, which alone may know the modules.
RegisterFn& kit_modules() {
    // Built on first use, so it does not depend on the order in which static objects are set up.
    static RegisterFn modules;
    return modules;
}

}  // namespace

void set_test_kit_modules(RegisterFn modules) { kit_modules() = std::move(modules); }

Result<EngineHandle> open_kit_engine(const Config& config, const RegisterFn& extra) {
    if (!kit_modules()) return internal_error("test kit: the test program did not hand over the modules");
    return open_engine(config, kit_modules(), extra);
}

TestKit start_test_kit(const RegisterFn& extra, const ConfigEdit& edit) {
    TestKit kit;
    kit.folder = make_temp_folder();
    Config config = test_config(kit.folder);
    // Runs after the defaults and before the open, so a test can override any setting the engine
    // reads at start.
    if (edit) edit(config);
    auto engine = open_kit_engine(config, extra);
    if (!engine) fail_step("the app starts", engine.error().message);
    kit.engine = std::move(*engine);
    Document admin = find_admin(kit.engine, "the first administrator exists");
    if (!admin.org) fail_step("the administrator has an organization");
    kit.org = *admin.org;
    return kit;
}

std::uint64_t next_test_number() { return test_counter.fetch_add(1); }

Context kit_admin_context(const TestKit& kit) { return context_of(kit.engine, find_admin(kit.engine, "administrator")); }

Context kit_user_context(const TestKit& kit, const std::vector<std::string>& roles) {
    return create_test_user(kit.engine, kit.org, roles);
}

Context kit_org_context(const TestKit& kit, const std::string& name) {
    std::string slug = ascii_lower(name);
    for (char& c : slug) {
        if (c == ' ') c = '-';
    }
    // The number keeps two organizations of one name apart: "North Farm" with number 7 becomes
    // "north-farm-7".
    slug += "-" + std::to_string(next_test_number());
    auto org = create_doc(system_context(kit.engine), "organizations", Json{{"name", name}, {"slug", slug}});
    if (!org) fail_step("create an organization", org.error().message);
    return create_test_user(kit.engine, org->id, {"owner"});
}

Context create_test_user(const EngineHandle& engine, const std::string& org, const std::vector<std::string>& roles) {
    std::uint64_t n = next_test_number();
    const std::string& admin = engine->config.admin_email;
    auto at = admin.rfind('@');
    // Users share the administrator's domain, taken after the last @; an address without one falls
    // back to kit.test.
    std::string domain = at == std::string::npos ? "kit.test" : admin.substr(at + 1);
    auto user = create_user_account(engine, org, "user" + std::to_string(n) + "@" + domain, "User " + std::to_string(n),
                                    roles, kKitUserPassword);
    if (!user) fail_step("create a test user", user.error().message);
    return context_of(engine, *user);
}

}  // namespace vuo
