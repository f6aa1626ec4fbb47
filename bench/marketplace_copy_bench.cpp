// The marketplace's two costly calls on one kit engine: copying a listed source of 100,000 points into a
// buyer's organisation beside one raw INSERT ... SELECT of the same feature rows on the same file, and a
// listing's cover link beside a bare kv_set of the same ticket value and expiry.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "kernel/accounts/secrets.h"
#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"
#include "modules/marketplace/marketplace.h"

using namespace vuo;

namespace {

// Times the marketplace's asset copy and cover link against plain SQLite and kv_set floors, over
// one fixture that is built on first use and then shared by the four benchmarks. The fixture holds
// a seller's source with kPoints features, a listing with a cover file, and a context for each of
// the two organisations. Both copy benchmarks write into the buyer's organisation and clean up
// with the timer paused, while the cover pair times one small write per iteration. A failed step
// aborts the process, so no figure comes from a half-done run.
constexpr std::size_t kPoints = 100000;

// The kit is declared first, so it is destroyed last, after the contexts and documents made from
// it.
struct Market {
    TestKit kit;
    Context seller;
    Context buyer;
    Document source;
    Document listing;
    std::string cover;
};

// The static is filled once, by whichever benchmark runs first. Callers fetch it before their
// timing loop, so the set-up never counts towards a result.
Market& market() {
    static Market m = [] {
        Market made;
        made.kit = start_test_kit();
        Context admin = kit_admin_context(made.kit);
        Context owner = kit_org_context(made.kit, "Buyer");
        made.seller = system_for(admin, made.kit.org, admin.actor.user_id);
        // The raw copy dereferences buyer.actor.org_id, so this context has to carry an
        // organisation.
        made.buyer = system_for(owner, owner.actor.org_id, owner.actor.user_id);
        auto source = create_doc(admin, "sources", {{"name", "Roads"}});
        if (!source) std::abort();
        std::vector<NewFeature> points;
        points.reserve(kPoints);
        for (std::size_t i = 0; i < kPoints; ++i) {
            NewFeature f;
            f.fid = "f" + std::to_string(i);
            // Longitudes step by 0.1 degree and wrap every 3,600 points: i = 0 gives -180.0, i =
            // 1805 gives 0.5, i = 3599 gives 179.9, and i = 3600 starts again at -180.0. All
            // points share latitude 12.5.
            f.geometry = Json{{"type", "Point"}, {"coordinates", {static_cast<double>(i % 3600) / 10.0 - 180.0, 12.5}}};
            f.properties = Json{{"n", i}, {"kind", "road"}};
            points.push_back(std::move(f));
        }
        if (!insert_features(*made.kit.engine, made.kit.org, source->id, std::nullopt, points)) std::abort();
        // Read back after the features are in, so the copy starts from the source as stored by
        // then and not from what create_doc returned.
        made.source = **load_doc(*made.kit.engine, "sources", source->id);
        auto cover = store_file_bytes(admin, "cover.png", "image/png", std::string(4096, 'p'), "upload");
        if (!cover) std::abort();
        made.cover = cover->id;
        auto listing = create_doc(admin, "listings", {{"title", "Roads"}, {"asset_kind", "source"},
                                                      {"asset_id", source->id}, {"cover", cover->id}});
        if (!listing) std::abort();
        made.listing = *listing;
        // Changes only this in-memory document; the stored listing stays as create_doc wrote it.
        // The cover benchmark passes this document, so it is the one that reads as public.
        made.listing.data["visibility"] = "public";
        return made;
    }();
    return m;
}

void MarketplaceCopySource(benchmark::State& state) {
    Market& m = market();
    const Json origin = {{"at", now_text()}, {"listing", m.listing.id}, {"seller_org", m.kit.org}};
    // Looked up and copied before the loop, so the timed span holds the copy alone.
    const ListingAssetKind row = *find_asset_kind("source");
    for (auto _ : state) {
        auto id = copy_listing_asset(m.seller, m.buyer, row, m.source, origin);
        if (!id) std::abort();
        // Removing the copied source is not part of the call being measured. Left in place, every
        // iteration would add one more source to the buyer's organisation.
        state.PauseTiming();
        if (!delete_doc(m.buyer, "sources", *id)) std::abort();
        state.ResumeTiming();
    }
    // Three iterations count as 300,000 items, so the rate reads as points per second and compares
    // directly with the raw statement's.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}

// The floor: SQLite copying the same rows with new ids, organisation and source in one statement.
void MarketplaceCopyRawSql(benchmark::State& state) {
    Market& m = market();
    sqlite3* db = nullptr;
    const std::string path = m.kit.engine->config.db_path().string();
    // Opens a second connection beside the engine's own. Without SQLITE_OPEN_CREATE a wrong path
    // fails here and leaves no empty database behind; NOMUTEX suits a connection used by this one
    // thread.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        std::abort();
    // Waits up to 10 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db, 10000);
    const std::string buyer_org = *m.buyer.actor.org_id;
    // Reads and writes the same table. Setting the copies' source to 'raw-copy' keeps them out of
    // the WHERE clause, which matches the original source id, and gives the cleanup a mark to find
    // them by.
    const std::string copy =
        "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) "
        "SELECT lower(hex(randomblob(16))), kind, " + sql_text_literal(buyer_org) +
        ", json_set(data, '$.source', 'raw-copy'), created_at, updated_at, created_by FROM docs "
        "WHERE kind = 'features' AND org = " + sql_text_literal(m.kit.org) +
        " AND json_extract(data, '$.source') = " + sql_text_literal(m.source.id);
    for (auto _ : state) {
        if (sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        state.PauseTiming();
        // sqlite3_changes reports the latest statement, so it must be read before the DELETE
        // below. It proves that all 100,000 rows were copied.
        if (sqlite3_changes(db) != static_cast<int>(kPoints)) std::abort();
        if (sqlite3_exec(db, "DELETE FROM docs WHERE kind = 'features' AND json_extract(data, '$.source') = 'raw-copy'",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        state.ResumeTiming();
    }
    sqlite3_close(db);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}

void MarketplaceCover(benchmark::State& state) {
    Market& m = market();
    const std::optional<std::string> viewer = m.buyer.actor.org_id;
    for (auto _ : state) {
        auto link = listing_cover(m.buyer, m.listing, viewer);
        if (!link) std::abort();
        benchmark::DoNotOptimize(link);
    }
}

// The floor: the same ticket value written with the same expiry under a key of the same length.
void MarketplaceCoverKvSet(benchmark::State& state) {
    Market& m = market();
    // Built once before the loop, so the floor holds no JSON work.
    const std::string value = Json{{"file", m.cover}, {"org", m.kit.org}}.dump();
    std::string key = "dl:" + sha256_hex("seed");
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string count = std::to_string(++n);
        // Writes the counter over the tail of the key: 7 replaces the last character, 12 the last
        // two. The key changes from one call to the next while its length stays the same.
        key.replace(key.size() - count.size(), count.size(), count);
        if (!kv_set(*m.kit.engine->db, key, value, 600)) std::abort();
    }
}

}  // namespace

// Wall time is reported because waiting on the disk does not show up in processor time.
BENCHMARK(MarketplaceCopySource)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(MarketplaceCopyRawSql)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(MarketplaceCover)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(MarketplaceCoverKvSet)->Unit(benchmark::kMicrosecond)->UseRealTime();
