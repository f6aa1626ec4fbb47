/*
 * Each test runs on its own engine from start_test_kit. Setup helpers go through the kernel's
 * document, action and command calls, so the rows they make have passed the usual checks; the
 * ledger and notification helpers read the docs table with SQL instead, so tests see what was
 * stored and not just what a command answered. A helper that returns a value records a failed
 * expectation and hands back an empty one, so the test body keeps running. Members initialise in
 * declaration order, and the kit must stay first because the contexts and organisation ids come
 * from it.
 */
#pragma once
// A seller A (the kit's administrator and owner) and a buyer B ("Blue Team" with its owner) on one kit
// engine, with the small helpers the marketplace's browse and request tests share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/write.h"
#include "kernel/features/feature_store.h"
#include "kernel/registry/actions.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/testkit.h"
#include "modules/marketplace/marketplace.h"

namespace vuo::market_fixture {

// Feature i gets fid "p" plus i, sits at (i, 2.5) and carries n = i, so points(3) gives p0, p1 and
// p2 at x 0, 1 and 2.
inline std::vector<NewFeature> points(std::size_t n) {
    std::vector<NewFeature> out;
    for (std::size_t i = 0; i < n; ++i) {
        NewFeature f;
        f.fid = "p" + std::to_string(i);
        f.geometry = Json{{"type", "Point"}, {"coordinates", {static_cast<double>(i), 2.5}}};
        f.properties = Json{{"n", i}};
        out.push_back(std::move(f));
    }
    return out;
}

// Folds a result into one string, so a comparison with an expected refusal also fails cleanly when
// the call went through: it then reads "ok".
inline std::string outcome(const Result<Json>& r) { return r.ok() ? "ok" : r.error().message; }

class MarketTest : public ::testing::Test {
protected:
    // Billing is a constructor argument because the configuration has to be set before the kit
    // starts; a derived fixture passes its choice up.
    explicit MarketTest(bool billing = true)
        : kit(start_test_kit({}, [billing](Config& c) {
              c.billing = billing;
              c.welcome_credits = 100.0;
          })) {}

    TestKit kit;
    Context admin = kit_admin_context(kit);
    Context b_owner = kit_org_context(kit, "Blue Team");
    std::string a = kit.org;
    // Relies on b_owner's actor belonging to an organisation.
    std::string b = *b_owner.actor.org_id;

    std::string source(const Context& ctx, const std::string& name, std::size_t features = 0) {
        auto made = create_doc(ctx, "sources", {{"name", name}});
        EXPECT_TRUE(made.ok()) << made.error().message;
        if (!made.ok()) return "";
        // The features go to the organisation stamped on the new document, so this works for
        // whichever context made the source.
        if (features > 0) EXPECT_TRUE(insert_features(*kit.engine, *made->org, made->id, std::nullopt, points(features)));
        return made->id;
    }
    std::string draft(const Context& ctx, Json listing) {
        auto made = create_doc(ctx, "listings", std::move(listing));
        EXPECT_TRUE(made.ok()) << made.error().message;
        return made.ok() ? made->id : "";
    }
    std::string publish(const Context& ctx, Json listing) {
        const std::string id = draft(ctx, std::move(listing));
        auto published = run_action(ctx, "listings", id, "publish", Json::object());
        EXPECT_TRUE(published.ok()) << published.error().message;
        return id;
    }
    // Reads the row afresh; a missing one fails the test and gives an empty Document.
    Document reload(const std::string& kind, const std::string& id) {
        auto doc = load_doc(*kit.engine, kind, id);
        EXPECT_TRUE(doc.ok() && doc->has_value()) << kind << " " << id;
        return doc.ok() && doc->has_value() ? **doc : Document{};
    }
    // Writes the row directly, past every check: states the commands themselves never make.
    void set_data(const std::string& kind, const std::string& id, const Json& change) {
        Document stored = reload(kind, id);
        // In a merge patch a null removes the key, so {"title": null} leaves a listing without a
        // title, while keys not named stay as they are.
        stored.data.merge_patch(change);
        // ASSERT leaves only this function, so the calling test carries on after a failed write.
        ASSERT_TRUE(update_doc_row(*kit.engine, stored));
    }
    Result<Json> run(const Context& ctx, const std::string& command, const Json& args) {
        return execute_command(ctx, command, args);
    }
    Json ok(const Context& ctx, const std::string& command, const Json& args) {
        auto r = run(ctx, command, args);
        EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << r.error().message;
        return r.ok() ? *r : Json();
    }
    static std::vector<std::string> ids(const Json& items) {
        std::vector<std::string> out;
        for (const Json& item : items) out.push_back(item.value("id", ""));
        return out;
    }
    // [delta, kind, reason, ref or ""] of every ledger entry of the organisation, oldest first.
    std::vector<Json> ledger(const std::string& org) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT data FROM docs WHERE kind = 'credit_ledger' AND org = ?1 ORDER BY rowid", {org});
        std::vector<Json> out;
        for (const SqlRow& row : *rows) {
            Json entry = Json::parse(std::get<std::string>(row[0]));
            // A missing or null ref becomes "", which keeps each entry at four elements and lets
            // tests compare it whole.
            out.push_back(Json::array({entry["delta"], entry["kind"], entry["reason"], entry["ref"].is_string() ? entry["ref"] : Json("")}));
        }
        return out;
    }
    // Counts across all organisations. A charge and its refund under one request id make 2, and 0
    // means nothing was booked under it.
    std::int64_t ledger_with_ref(const std::string& ref) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT COUNT(*) FROM docs WHERE kind = 'credit_ledger' AND json_extract(data, '$.ref') = ?1",
                                  {ref});
        return std::get<std::int64_t>((*rows)[0][0]);
    }
    // {title, body, level, link} of the person's notifications, oldest first.
    std::vector<Json> notices(const Context& person) {
        auto rows = db_query_rows(*kit.engine->db,
                                  "SELECT data FROM docs WHERE kind = 'notifications' AND json_extract(data, '$.user') = ?1 "
                                  "ORDER BY rowid",
                                  {*person.actor.user_id});
        std::vector<Json> out;
        for (const SqlRow& row : *rows) {
            Json n = Json::parse(std::get<std::string>(row[0]));
            // Only these four fields are kept, so a test can compare a notice whole without
            // knowing its id or user.
            out.push_back(Json{{"body", n["body"]}, {"level", n["level"]}, {"link", n["link"]}, {"title", n["title"]}});
        }
        return out;
    }
    std::string status_of(const std::string& request) { return reload("subscription_requests", request).data.value("status", ""); }
};

}  // namespace vuo::market_fixture
