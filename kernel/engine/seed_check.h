#pragma once
// Whether an open need run the start hooks that keep seeded rows. Running them all read and compared some
// hundred and fifty rows at every open, most of its time; a folder whose seeded rows are as the last open
// that found nothing to write left them, opened by the same program with the same settings, would find
// nothing again. That state is one digest kept in kv.
#include <string>

#include "kernel/error.h"

namespace vuo {

struct Engine;

struct SeedCheck {
    // Empty when this open cannot be compared (a registry built for one open, a program without a build id):
    // every hook runs and nothing is kept.
    std::string digest;
    bool current = false;  // the folder's kept digest is this one: hooks with kinds they keep can be skipped
};

// `shared_registry`: the registry comes from a plain registration function (built once per process).
Result<SeedCheck> check_seeds(Engine& engine, bool shared_registry);

// After every hook ran: keeps the digest when they wrote nothing to the rows it covers and no seeder
// reported a row it had to skip, so the next open skips them. Writes nothing otherwise.
Result<void> keep_seed_digest(Engine& engine, const SeedCheck& before);

// The key in kv under which the digest is kept.
extern const char* const kSeedDigestKey;

}  // namespace vuo
