#pragma once
// What the acquisition benchmarks share: a square footprint, and set-up steps that stop the run on failure
// rather than time a broken one.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo::bench {

inline Json square(double w, double s, double e, double n) {
    return {{"type", "Polygon"}, {"coordinates", {{{w, s}, {e, s}, {e, n}, {w, n}, {w, s}}}}};
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
        std::abort();
    }
    return std::move(*r);
}

inline void must(Result<void> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
        std::abort();
    }
}

}  // namespace vuo::bench
