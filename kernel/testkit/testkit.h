#pragma once
// A throw-away instance of the system for tests: a real engine on a temporary data folder.
#include <filesystem>
#include <functional>
#include <string>

#include "kernel/config.h"
#include "kernel/context.h"
#include "kernel/engine/engine.h"

namespace vuo {

struct TestKit {
    std::string org;  // the first administrator's organisation, once accounts exist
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

// Every field set, the environment not read; workers 0 so nothing runs by itself.
Config test_config(const std::filesystem::path& folder);

// Test resources, commands, job kinds, ticks and listeners come through `extra`; settings through `edit`.
// A failing step stops the test program with a message naming the step.
TestKit start_test_kit(const RegisterFn& extra = {}, const ConfigEdit& edit = {});

// A fresh temporary folder (mkdtemp) under the system's temporary directory.
std::filesystem::path make_temp_folder(const std::string& prefix = "vuo-test-");

inline Context kit_system_context(const TestKit& kit) { return system_context(kit.engine); }

}  // namespace vuo
