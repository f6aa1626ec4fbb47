// Browsing the marketplace on one kit engine with 500 public listings of 10 organisations, each offering a
// source of its organisation, 20 with a PNG cover: the filter counts and a signed-in page of 20, each beside
// the raw reads the answer needs through the SQLite C API on the same file (the candidate statement, one
// read by id per candidate, one organisation read per answer row, and the JSON parse of every row read).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/files/file_store.h"
#include "kernel/testkit/testkit.h"
#include "modules/marketplace/marketplace.h"

using namespace vuo;

namespace {

// These numbers depend on each other. kListings must not exceed the LIMIT 500 in RawReads, or its
// row checks abort, and kCovers equals kPage so that the newest page consists entirely of listings
// with covers.
constexpr int kOrgs = 10;
constexpr int kListings = 500;
constexpr int kCovers = 20;
constexpr int kPage = 20;

// viewer belongs to an organisation that sells nothing. kv_rows_per_page is measured once, while
// the shelf is built.
struct Shelf {
    TestKit kit;
    Context viewer;
    std::int64_t kv_rows_per_page = 0;
};

// COUNT(*) always returns one row with one integer, so the first cell can be read without a check
// for emptiness.
std::int64_t kv_rows(Engine& engine) {
    auto rows = db_query_rows(*engine.db, "SELECT COUNT(*) FROM kv", {});
    if (!rows) std::abort();
    return std::get<std::int64_t>((*rows)[0][0]);
}

// Seeded by whichever benchmark runs first and then shared by all four, so they read the same
// rows. A failed step aborts.
Shelf& shelf() {
    static Shelf s = [] {
        Shelf made;
        made.kit = start_test_kit();
        std::vector<Context> sellers;
        for (int o = 0; o < kOrgs; ++o) sellers.push_back(kit_org_context(made.kit, "Seller " + std::to_string(o)));
        // The 8-byte PNG signature followed by 59 filler bytes: 67 bytes that start like a PNG but
        // hold no picture.
        const std::string png = "\x89PNG\r\n\x1a\n" + std::string(59, 'p');
        for (int i = 0; i < kListings; ++i) {
            // Listings go round the sellers, 50 to each. The source is created by the same seller,
            // which is the match that available() tests for.
            const Context& seller = sellers[static_cast<std::size_t>(i % kOrgs)];
            auto source = create_doc(seller, "sources", {{"name", "Source " + std::to_string(i)}});
            if (!source) std::abort();
            Json listing = {{"title", "Listing " + std::to_string(i)}, {"asset_kind", "source"},
                            {"asset_id", source->id}, {"price_credits", i % 7},
                            {"tags", {"t" + std::to_string(i % 40), "common"}}};
            // The newest listings carry the covers, so the measured page hands out a ticket per row.
            if (i >= kListings - kCovers) {
                auto cover = store_file_bytes(seller, "cover.png", "image/png", png, "upload");
                if (!cover) std::abort();
                listing["cover"] = cover->id;
            }
            auto made_listing = create_doc(seller, "listings", listing);
            if (!made_listing) std::abort();
            char when[40];
            // One second per listing gives each its own time and so a fixed order: i = 499 becomes
            // 00:08:19 and is the newest. The fixed width matters because the raw query sorts
            // these as text.
            std::snprintf(when, sizeof when, "2030-01-01T%02d:%02d:%02d.000Z", i / 3600, (i / 60) % 60, i % 60);
            // Visibility and publication time are written straight into the stored JSON after
            // creation, which gives the listing the chosen time instead of the current one.
            if (!db_run_statement(*made.kit.engine->db,
                                  "UPDATE docs SET data = json_set(data, '$.visibility', 'public', '$.published_at', ?1) "
                                  "WHERE id = ?2",
                                  {std::string(when), made_listing->id}))
                std::abort();
        }
        made.viewer = kit_org_context(made.kit, "Viewer");
        // The difference in kv rows around a single page is what that page writes. Counting here
        // keeps the two COUNT queries out of the timed loops, and the same call proves that the
        // whole shelf is visible to the viewer.
        const std::int64_t before = kv_rows(*made.kit.engine);
        auto page = browse_listings(made.viewer, {{"limit", kPage}}, made.viewer.actor.org_id);
        if (!page || (*page)["items"].size() != kPage || (*page)["total"] != kListings) std::abort();
        made.kv_rows_per_page = kv_rows(*made.kit.engine) - before;
        return made;
    }();
    return s;
}

// The raw reads on their own read-only connection, with their statements prepared once.
struct RawReads {
    // The object owns the connection and both statements. A copy would finalise and close them
    // twice, so keep it as one local per benchmark.
    sqlite3* db = nullptr;
    sqlite3_stmt* candidates = nullptr;
    sqlite3_stmt* by_id = nullptr;

    explicit RawReads(Engine& engine) {
        const std::string path = engine.config.db_path().string();
        // SQLITE_OPEN_NOMUTEX drops the connection's own locking, so one thread at a time may use
        // this object.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            std::abort();
        const char* list =
            "SELECT id, org, data FROM docs WHERE kind = 'listings' AND json_extract(data, '$.visibility') = 'public' "
            "ORDER BY json_extract(data, '$.published_at') DESC, id LIMIT 500";
        if (sqlite3_prepare_v2(db, list, -1, &candidates, nullptr) != SQLITE_OK) std::abort();
        if (sqlite3_prepare_v2(db, "SELECT org, data FROM docs WHERE id = ?1", -1, &by_id, nullptr) != SQLITE_OK)
            std::abort();
    }
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalised
    // ones.
    ~RawReads() {
        sqlite3_finalize(candidates);
        sqlite3_finalize(by_id);
        sqlite3_close(db);
    }

    // The text is asked for before its length, so the length belongs to the converted value. It is
    // copied because SQLite's pointer dies at the next step or reset. A NULL column gives an empty
    // string.
    static std::string column(sqlite3_stmt* stmt, int i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
    }
    // Org and parsed data of one document.
    std::pair<std::string, Json> read(const std::string& id) {
        // The previous call left the statement on its row, and SQLite rejects a bind until it is
        // reset.
        sqlite3_reset(by_id);
        sqlite3_bind_text(by_id, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(by_id) != SQLITE_ROW) std::abort();
        return {column(by_id, 0), Json::parse(column(by_id, 1))};
    }
    // The candidates whose item is in their organisation: (org, data) in order.
    std::vector<std::pair<std::string, Json>> available() {
        std::vector<std::pair<std::string, Json>> rows;
        // Rewinds the statement, so each iteration of a benchmark reads the list from the start.
        sqlite3_reset(candidates);
        while (sqlite3_step(candidates) == SQLITE_ROW) {
            std::string org = column(candidates, 1);
            Json data = Json::parse(column(candidates, 2));
            // Runs on the second statement, so the walk over candidates isn't disturbed. With 500
            // candidates this makes 500 reads by id and 1,000 JSON parses.
            auto item = read(data["asset_id"].get<std::string>());
            if (item.first == org) rows.emplace_back(std::move(org), std::move(data));
        }
        return rows;
    }
};

void MarketplaceFacets(benchmark::State& state) {
    Shelf& s = shelf();
    for (auto _ : state) {
        auto counts = marketplace_facets(s.viewer, Json::object());
        if (!counts) std::abort();
        benchmark::DoNotOptimize(counts);
    }
}

// The connection is opened and its statements prepared before the loop. Grouping by seller gives
// 10 entries of 50, so 10 organisation rows are read on top of the candidates and their items.
void MarketplaceFacetsRawReads(benchmark::State& state) {
    Shelf& s = shelf();
    RawReads raw(*s.kit.engine);
    for (auto _ : state) {
        auto rows = raw.available();
        std::map<std::string, std::int64_t> providers;
        for (const auto& [org, data] : rows) ++providers[org];
        for (const auto& [org, count] : providers) benchmark::DoNotOptimize(raw.read(org));
        if (rows.size() != kListings) std::abort();
    }
}

void MarketplaceBrowsePage(benchmark::State& state) {
    Shelf& s = shelf();
    const Json args = {{"limit", kPage}};
    for (auto _ : state) {
        auto page = browse_listings(s.viewer, args, s.viewer.actor.org_id);
        if (!page) std::abort();
        benchmark::DoNotOptimize(page);
    }
    // The value from the shelf's set-up, reported with the time; the loop doesn't count rows
    // itself.
    state.counters["kv_rows_per_page"] = static_cast<double>(s.kv_rows_per_page);
}

void MarketplaceBrowseRawReads(benchmark::State& state) {
    Shelf& s = shelf();
    RawReads raw(*s.kit.engine);
    for (auto _ : state) {
        auto rows = raw.available();
        // One read per row of the page, even when organisations repeat: the newest 20 listings
        // hold each of the 10 sellers twice, which makes 20 reads.
        for (std::size_t i = 0; i < kPage && i < rows.size(); ++i) benchmark::DoNotOptimize(raw.read(rows[i].first));
        if (rows.size() != kListings) std::abort();
    }
}

}  // namespace

// UseRealTime reports wall-clock time, so waiting on the disk or a lock counts as well as
// processor time.
BENCHMARK(MarketplaceFacets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MarketplaceFacetsRawReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MarketplaceBrowsePage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MarketplaceBrowseRawReads)->Unit(benchmark::kMillisecond)->UseRealTime();
