#pragma once
// A throw-away instance of the system for tests: a real engine on a temporary data folder, with the
// first administrator, contexts for new people and organisations, and a recording loopback peer.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/config.h"
#include "kernel/context.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/fake_peer.h"

namespace vuo {

struct TestKit {
    std::string org;  // the first administrator's organisation: the default one
    std::filesystem::path folder;
    EngineHandle engine;

    TestKit() = default;
    TestKit(TestKit&&) = default;
    TestKit& operator=(TestKit&&) = default;
    TestKit(const TestKit&) = delete;
    TestKit& operator=(const TestKit&) = delete;
    ~TestKit();  // releases the engine, then removes the folder
};

using ConfigEdit = std::function<void(Config&)>;

inline constexpr const char* kKitAdminEmail = "chief@kit.test";
inline constexpr const char* kKitAdminPassword = "demo-chief-lockcode";
inline constexpr const char* kKitUserPassword = "an-extra-mock-secret";

// Every field set, the environment not read; workers 0 so nothing runs by itself.
Config test_config(const std::filesystem::path& folder);

// The modules every kit engine registers; the test program's main hands them over before any test runs.
void set_test_kit_modules(RegisterFn modules);
// open_engine with those modules and `extra` after them.
Result<EngineHandle> open_kit_engine(const Config& config, const RegisterFn& extra = {});

// Test resources, commands, job kinds, ticks and listeners come through `extra`; settings through `edit`.
// A failing step throws std::runtime_error "test kit: <step>: <detail>", which ends the calling test.
TestKit start_test_kit(const RegisterFn& extra = {}, const ConfigEdit& edit = {});

Context kit_admin_context(const TestKit& kit);
// A new test user of the kit's organisation with these roles.
Context kit_user_context(const TestKit& kit, const std::vector<std::string>& roles);
// The owner of a new organisation; its slug is the name in lower case with dashes and a fresh number.
Context kit_org_context(const TestKit& kit, const std::string& name);
// Test user n: "user<n>@kit.test", "User <n>", the password kKitUserPassword.
Context create_test_user(const EngineHandle& engine, const std::string& org, const std::vector<std::string>& roles);

// The next value of the process-wide counter that numbers test users and organisations.
std::uint64_t next_test_number();

// A fresh temporary folder (mkdtemp) under the system's temporary directory.
std::filesystem::path make_temp_folder(const std::string& prefix = "vuo-test-");

inline Context kit_system_context(const TestKit& kit) { return system_context(kit.engine); }

}  // namespace vuo
