#pragma once
// Running one of a resource's hook lists: own hooks first, then those that extensions appended, in
// registration order. The first Error stops the list and is returned unchanged.
#include "kernel/error.h"

namespace vuo {

template <class Hooks, class... Args>
Result<void> run_hooks(const Hooks& hooks, Args&... args) {
    for (const auto& hook : hooks) {
        if (!hook) continue;
        if (auto r = hook(args...); !r) return r;
    }
    return {};
}

}  // namespace vuo
