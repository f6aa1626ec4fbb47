/*
 * Answers from one atomic flag first and the environment second, so turning the override off hands
 * the decision back to the variable instead of forbidding private addresses.
 */
#include "kernel/net/private_urls.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vuo {

static std::atomic<bool> private_urls_override_flag{false};

bool private_urls_allowed() {
    if (private_urls_override_flag.load(std::memory_order_acquire)) return true;
    const char* value = std::getenv("VUO_ALLOW_PRIVATE_URLS");
    if (!value) return false;
    return std::strcmp(value, "true") == 0 || std::strcmp(value, "yes") == 0 || std::strcmp(value, "1") == 0;
}

bool private_urls_override() { return private_urls_override_flag.load(std::memory_order_acquire); }

void set_private_urls_override(bool on) { private_urls_override_flag.store(on, std::memory_order_release); }

}  // namespace vuo
