#pragma once
// Whether the web addresses people enter may reach loopback and private addresses. Sign-on providers, which
// only system administrators set, are checked by check_administered_url and never ask this.
namespace vuo {

// True when the process-wide override is on, else when VUO_ALLOW_PRIVATE_URLS is exactly "true", "yes" or
// "1". The variable is read anew on every call; operators set it before the program starts.
bool private_urls_allowed();

// Turns the process-wide override on or off. Tests use it instead of writing the environment, which other
// threads may be reading at the same moment.
void set_private_urls_override(bool on);
bool private_urls_override();

}  // namespace vuo
