// The alert listener for one event of an organisation with 1,000 enabled rules of which none fires (900 on
// other event names, 100 on "*" whose condition fails). Beside it: (a) the same rules read by one
// SELECT id, data through the SQLite C API and matched in memory, and (b) create_doc of one small document
// in an organisation without rules, the write a person waits for (its own listener run included).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <vector>

#include "bench/measure.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/testkit/testkit.h"
#include "modules/notify/alert_match.h"
#include "modules/notify/alerts.h"

using namespace vuo;
using namespace vuo::bench;

namespace {

constexpr int kOtherNames = 900;
constexpr int kFailingStars = 100;

struct RuleCorpus {
    TestKit kit;
    std::string org;   // the one with the rules
    Context writer;    // a person of the kit's organisation, which has none
};

RuleCorpus& corpus() {
    static RuleCorpus* c = [] {
        TestKit kit = start_test_kit([](Registry& reg) {
            add_resource(reg, resource_fields(new_resource("bench_notes", "note", "Notes"), {text_field("title")}));
        });
        Context owner = kit_org_context(kit, "Watched");
        Context writer = kit_user_context(kit, {"editor"});
        auto* corpus = new RuleCorpus{std::move(kit), *owner.actor.org_id, writer};
        DbLock lock(*corpus->kit.engine->db);
        Transaction tx(lock, TxMode::immediate);
        if (!tx.begin()) std::abort();
        for (int i = 0; i < kOtherNames + kFailingStars; ++i) {
            bool star = i >= kOtherNames;
            Json rule = {{"name", "rule " + std::to_string(i)},
                         {"enabled", true},
                         {"event", star ? std::string("*") : "other.event" + std::to_string(i)},
                         {"conditions", star ? Json::array({{{"field", "data.level"}, {"op", "eq"}, {"value", "never"}}})
                                             : Json::array()},
                         {"level", "info"},
                         {"title_template", "{event}"},
                         {"channels", Json::array({"in_app"})},
                         {"throttle_secs", 0},
                         {"fired_count", 0}};
            if (!run_locked(lock,
                            "INSERT INTO docs (id, kind, org, data, created_at, updated_at, created_by) VALUES (?1, "
                            "'alert_configs', ?2, ?3, ?4, ?4, NULL)",
                            {new_id(), corpus->org, rule.dump(), now_text()}))
                std::abort();
        }
        if (!tx.commit()) std::abort();
        return corpus;
    }();
    return *c;
}

// Reference (a): every enabled rule's data in one statement, matched in memory.
std::size_t raw_matches(sqlite3_stmt* stmt, const std::string& org, const Event& event, const Json& ev) {
    bind_all(stmt, {org});
    std::size_t fired = 0, rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        Json data = Json::parse(text, text + sqlite3_column_bytes(stmt, 1));
        ++rows;
        auto pattern = data.find("event");
        if (pattern == data.end() || !event_pattern_matches(*pattern, event.name)) continue;
        auto conditions = data.find("conditions");
        if (conditions != data.end() && !conditions_hold(*conditions, ev)) continue;
        ++fired;
    }
    sqlite3_reset(stmt);
    if (rows != kOtherNames + kFailingStars) std::abort();
    return fired;
}

void BM_AlertListenerBesideRawMatchAndAWrite(benchmark::State& state) {
    RuleCorpus& c = corpus();
    Context emitter = system_for(system_context(c.kit.engine), c.org, std::nullopt);
    Event event{"bench.event", c.org, now_text(), Json{{"id", "x"}, {"level", "low"}}};
    const Json ev = event_json(event);
    sqlite3* conn = open_read_only(c.kit.engine->config.db_path());
    sqlite3_stmt* stmt = prepare_or_abort(
        conn, "SELECT id, data FROM docs WHERE kind = 'alert_configs' AND org = ?1 AND "
              "COALESCE(json_extract(data, '$.enabled'), 1) != 0");

    std::vector<double> ours, raw, write;
    int n = 0;
    for (auto _ : state) {
        ours.push_back(seconds_of([&] {
            if (!fire_alert_rules(emitter, event)) std::abort();
        }));
        raw.push_back(seconds_of([&] {
            if (raw_matches(stmt, c.org, event, ev) != 0) std::abort();
        }));
        write.push_back(seconds_of([&] {
            auto doc = create_doc(c.writer, "bench_notes", Json{{"title", "note " + std::to_string(++n)}});
            if (!doc) std::abort();
            benchmark::DoNotOptimize(doc);
        }));
    }
    sqlite3_finalize(stmt);
    sqlite3_close_v2(conn);
    auto fired = count_docs(*c.kit.engine, "alerts", std::nullopt);
    if (!fired || *fired != 0) std::abort();
    state.counters["ours_median_us"] = median(ours) * 1e6;
    state.counters["raw_median_us"] = median(raw) * 1e6;
    state.counters["create_doc_median_us"] = median(write) * 1e6;
    state.counters["ratio_to_raw"] = median(ours) / median(raw);
    state.counters["ratio_to_create_doc"] = median(ours) / median(write);
}
BENCHMARK(BM_AlertListenerBesideRawMatchAndAWrite)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
