/*
 * Keeps Actors by token digest behind one mutex. A lookup hands out a copy, and it erases the
 * entry instead when the write count differs or the entry is a second old, so stale entries go as
 * they are met and not by a sweep.
 */
#include "kernel/accounts/token_cache.h"

namespace vuo {

std::optional<CachedTokenActor> TokenActorCache::find(const std::string& digest, std::uint64_t writes) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(digest);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.writes != writes || std::chrono::steady_clock::now() - it->second.made >= lifetime) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.value;
}

void TokenActorCache::put(const std::string& digest, std::uint64_t writes, CachedTokenActor entry) {
    std::lock_guard<std::mutex> g(mutex_);
    // Full means many tokens in under a second: starting over is as good as choosing what to keep.
    if (entries_.size() >= capacity && !entries_.count(digest)) entries_.clear();
    // Replaces an entry already held for the digest and starts its second anew.
    entries_[digest] = Held{std::move(entry), writes, std::chrono::steady_clock::now()};
}

void TokenActorCache::forget(const std::string& digest) {
    std::lock_guard<std::mutex> g(mutex_);
    entries_.erase(digest);
}

// Leaves `made` and `writes` alone, so noting a use does not lengthen the entry's life.
void TokenActorCache::note_use(const std::string& digest, const std::string& when) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(digest);
    if (it != entries_.end()) it->second.value.last_used = when;
}

}  // namespace vuo
