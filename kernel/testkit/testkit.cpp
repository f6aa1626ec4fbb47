#include "kernel/testkit/testkit.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vuo {

TestKit::~TestKit() {
    engine.reset();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        std::fprintf(stderr, "test kit: cannot create a temporary folder\n");
        std::abort();
    }
    return pattern;
}

Config test_config(const std::filesystem::path& folder) {
    Config c;
    c.data = folder;
    c.bind = "127.0.0.1:0";
    c.public_url = "http://127.0.0.1";
    c.admin_email = "chief@kit.test";
    c.admin_password = "demo-chief-lockcode";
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

TestKit start_test_kit(const RegisterFn& extra, const ConfigEdit& edit) {
    TestKit kit;
    kit.folder = make_temp_folder();
    Config config = test_config(kit.folder);
    if (edit) edit(config);
    auto engine = open_engine(config, extra);
    if (!engine) {
        std::fprintf(stderr, "test kit: the engine did not open: %s\n", engine.error().message.c_str());
        std::abort();
    }
    kit.engine = std::move(*engine);
    return kit;
}

}  // namespace vuo
