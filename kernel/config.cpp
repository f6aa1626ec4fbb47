/*
 * Fills a Config from environment variables whose names start with "VUO_". Variables are read
 * through a look-up function, so another source can take the place of the process environment.
 * Most settings are trimmed, and a missing, blank or non-UTF-8 value keeps the default. A number
 * that does not parse also keeps its default and raises no error.
 */
#include "kernel/config.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "kernel/text.h"

namespace vuo {

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        // Copied at once, because the pointer from getenv may stop being valid when the
        // environment changes.
        return std::string(v);
    };
}

static std::optional<std::string> read_unicode(const EnvLookup& env, const std::string& name) {
    auto v = env(name);
    if (!v || !valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> env_setting(const std::string& key, const EnvLookup& env) {
    auto v = read_unicode(env, "VUO_" + key);
    if (!v) return std::nullopt;
    auto t = trim_white(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool env_flag(const std::string& key, const EnvLookup& env) {
    auto v = env_setting(key, env);
    // The match is exact and in lower case: "TRUE" counts as off, as does a missing variable.
    return v && (*v == "1" || *v == "on" || *v == "yes" || *v == "true");
}

// Strict decimal parse: one optional leading "+" (or "-" when allowed), then digits only, within range.
template <class T>
static std::optional<T> parse_whole(const std::string& text, bool allow_minus) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || (allow_minus && text[i] == '-'))) {
        negative = text[i] == '-';
        ++i;
    }
    // A sign with no digits after it is not a number.
    if (i == text.size()) return std::nullopt;
    // Accumulate as negative magnitude so the smallest signed value also fits.
    using Wide = __int128;
    Wide value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a very long text is refused long before the 128-bit value
        // could overflow.
        if (value > static_cast<Wide>(std::numeric_limits<std::uint64_t>::max()) + 1) return std::nullopt;
    }
    // The digits were gathered as a positive number. The sign goes on before the range test, so
    // the smallest value of a signed type is accepted.
    if (negative) value = -value;
    if (value < static_cast<Wide>(std::numeric_limits<T>::min()) || value > static_cast<Wide>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(value);
}

template <class T>
static void read_whole(const EnvLookup& env, const std::string& key, bool allow_minus, T& field) {
    auto v = env_setting(key, env);
    if (!v) return;
    if (auto n = parse_whole<T>(*v, allow_minus)) field = *n;
}

// A finite decimal number with optional sign, fraction and exponent; anything else is none.
static std::optional<double> parse_credits(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(begin, &end);
    // The whole text must be used up: "1.5e2" gives 150, while "12abc" stops at the "a" and is
    // refused.
    if (end == begin || *end != '\0') return std::nullopt;
    // Non-finite values cannot be stored in JSON and would corrupt the ledger.
    if (!std::isfinite(d)) return std::nullopt;
    // strtod also takes hexadecimal; only decimal is meant.
    for (char c : text) {
        if (c == 'x' || c == 'X') return std::nullopt;
    }
    return d;
}

Config config_from_env(const EnvLookup& env) {
    Config c;
    if (auto v = env_setting("BIND", env)) c.bind = *v;
    if (auto v = env_setting("DATA", env)) c.data = *v;
    if (auto v = env_setting("PUBLIC_URL", env)) {
        c.public_url = *v;
    } else {
        std::string b = c.bind;
        std::string out;
        for (std::size_t i = 0; i < b.size();) {
            if (b.compare(i, 7, "0.0.0.0") == 0) {
                out += "localhost";
                i += 7;
            } else {
                out += b[i++];
            }
        }
        c.public_url = "http://" + out;
    }
    if (auto v = env_setting("ADMIN_EMAIL", env)) c.admin_email = *v;
    c.admin_password = env_setting("ADMIN_PASSWORD", env);
    read_whole(env, "WORKERS", false, c.workers);
    read_whole(env, "PASSWORD_COST", false, c.password_cost);
    read_whole(env, "SESSION_HOURS", true, c.session_hours);
    c.allow_signup = env_flag("ALLOW_SIGNUP", env);
    read_whole(env, "MAX_UPLOAD_MB", false, c.max_upload_mb);
    // Read without env_setting because blank has a meaning here: it clears the URL, whereas a
    // missing variable keeps the default.
    if (auto v = read_unicode(env, "VUO_NOMINATIM_URL")) {
        if (is_blank(*v)) c.nominatim_url.reset();
        else c.nominatim_url = *v;
    }
    c.billing = env_flag("BILLING", env);
    if (auto v = env_setting("WELCOME_CREDITS", env)) {
        if (auto d = parse_credits(*v)) c.welcome_credits = *d;
    }
    c.mcp_readonly = env_flag("MCP_READONLY", env);
    // A blank value is likewise kept, as an empty URL in place of the default.
    if (auto v = read_unicode(env, "VUO_BASEMAP_URL")) c.basemap_url = std::string(trim_white(*v));
    c.llm_provider = env_setting("LLM_PROVIDER", env);
    c.llm_url = env_setting("LLM_URL", env);
    c.llm_key = env_setting("LLM_KEY", env);
    c.llm_model = env_setting("LLM_MODEL", env);
    return c;
}

}  // namespace vuo
