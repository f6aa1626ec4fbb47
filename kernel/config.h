#pragma once
// Settings read once at start from VUO_ environment variables.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vuo {

struct Config {
    std::string bind = "127.0.0.1:8787";
    std::filesystem::path data = "./vuo-data";
    std::string public_url = "http://127.0.0.1:8787";
    std::string admin_email = "admin@vuo.local";
    std::optional<std::string> admin_password;
    std::uint64_t workers = 2;
    std::uint32_t password_cost = 210000;
    std::int64_t session_hours = 336;
    bool allow_signup = false;
    std::uint64_t max_upload_mb = 2048;
    std::optional<std::string> nominatim_url = std::string("https://nominatim.openstreetmap.org");
    bool billing = false;
    double welcome_credits = 100.0;
    bool mcp_readonly = false;
    std::string basemap_url = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_url;
    std::optional<std::string> llm_key;
    std::optional<std::string> llm_model;

    std::filesystem::path db_path() const { return data / "vuo.db"; }
    std::filesystem::path tmp_dir() const { return data / "tmp"; }
    std::filesystem::path blobs_dir() const { return data / "blobs"; }
};

// Reads one variable by its full name; none when it is unset. Tests pass a table instead of the process
// environment, so nothing ever has to call setenv.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

Config config_from_env(const EnvLookup& env = process_env());

// The trimmed value of "VUO_" + key; none when unset, not valid UTF-8 or blank.
std::optional<std::string> env_setting(const std::string& key, const EnvLookup& env = process_env());
// On only for exactly "1", "on", "yes" or "true" after trimming.
bool env_flag(const std::string& key, const EnvLookup& env = process_env());

}  // namespace vuo
