#pragma once
// The Actors of recently seen bearer tokens, so a request does not read the token, the person, the roles
// and the organisation again each time. An entry holds while no write of this process touched those
// documents since it was made, and for a second at most, which bounds how long a change made by another
// process on the same folder goes unseen.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kernel/actor.h"

namespace vuo {

struct CachedTokenActor {
    Actor actor;                            // already narrowed to the token's own list
    std::optional<std::string> expires_at;  // the token's, checked again on every use
    std::optional<std::string> last_used;
};

class TokenActorCache {
public:
    static constexpr std::size_t capacity = 4096;
    static constexpr std::chrono::milliseconds lifetime{1000};

    // The entry for this token digest when it was made under `writes` (Db::account_writes) and is young.
    std::optional<CachedTokenActor> find(const std::string& digest, std::uint64_t writes);
    // `writes` is the count read before the documents were: a write in between makes the entry stale at once.
    void put(const std::string& digest, std::uint64_t writes, CachedTokenActor entry);
    void forget(const std::string& digest);
    void note_use(const std::string& digest, const std::string& when);

private:
    struct Held {
        CachedTokenActor value;
        std::uint64_t writes = 0;
        std::chrono::steady_clock::time_point made;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Held> entries_;
};

}  // namespace vuo
