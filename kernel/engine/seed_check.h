#pragma once
// Whether an open need run the start hooks that keep seeded rows. Running them all read and compared some
// hundred and fifty rows at every open, most of its time; a folder whose seeded rows are as the last open's
// hooks left them, opened by the same program with the same settings, would find nothing to do. That state
// is one digest kept in the table open_marks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/error.h"

namespace vuo {

struct Engine;

// Each kept kind's rows in one short text: how many, and a digest of their ids, organisations, creation times
// and data (not their update times: a row put back as it was is as it was).
using KindRows = std::map<std::string, std::string>;

struct SeedCheck {
    // Empty when this open cannot be compared (a registry built for one open, a program without a build id):
    // every hook runs and nothing is kept.
    std::string digest;
    bool current = false;  // the folder's kept digest is this one: hooks with kinds they keep can be skipped
    std::optional<std::string> kept;
    // Per start hook, its kinds as it last saw them (at the start, or after it ran).
    std::vector<KindRows> seen;
    std::int64_t changes_at_start = 0;
};

// `shared_registry`: the registry comes from a plain registration function (built once per process).
Result<SeedCheck> check_seeds(Engine& engine, bool shared_registry);

// Whether this open has written any row so far: once one has, the remaining hooks run as without a digest.
bool open_wrote(Engine& engine, const SeedCheck& check);

// After hook `index` ran: what its kinds hold now.
Result<void> note_hook_ran(Engine& engine, SeedCheck& check, std::size_t index);

// After the hooks: keeps the digest of the rows as they are now, unless a seeder reported a row it had to
// skip or a kind changed after the hook that keeps it looked at it (then the next open runs every hook).
// Writes nothing when nothing changed.
Result<void> keep_seed_digest(Engine& engine, const SeedCheck& check);

// The key in open_marks under which the digest is kept.
extern const char* const kSeedDigestKey;

}  // namespace vuo
