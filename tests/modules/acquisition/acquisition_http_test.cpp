// Imagery acquisition over the real server on loopback: the declarations in the catalogue, provider
// refusals with their HTTP status, the secret key, supplier terms, the demonstration search with its kept
// scenes, order and tasking checks, and the delete guards.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/engine.h"
#include "kernel/json.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace acquisition_http_test {

using testing::http_call;
using testing::http_get;
using testing::message_of;
using testing::with_token;

// Builds a GeoJSON polygon with one ring that starts in the south-west corner, runs anticlockwise
// and repeats its first point, as GeoJSON requires of a closed ring. Coordinates are longitude
// first, then latitude.
Json square(double west, double south, double east, double north) {
    return {{"type", "Polygon"},
            {"coordinates", Json::array({Json::array({Json::array({west, south}), Json::array({east, south}),
                                                      Json::array({east, north}), Json::array({west, north}),
                                                      Json::array({west, south})})})}};
}

// GoogleTest builds a new fixture for each test, so each one starts its own server and signs in
// again. Members are initialised in the order they are declared: server must stay above token,
// because the sign-in needs its port.
class AcquisitionHttpTest : public ::testing::Test {
protected:
    std::unique_ptr<testing::TestServer> server = testing::start_test_server();
    std::string token = testing::sign_in(server->port, kKitAdminEmail, kKitAdminPassword);
    // A square of 0.1 by 0.1 degrees. At this latitude that is about 11.1 km by 7.4 km, or roughly
    // 82 km2.
    const Json p = square(10.05, 48.05, 10.15, 48.15);

    // Sends a request as the signed-in administrator and returns the raw result, for tests that
    // expect a refusal. A body goes along with every method, "{}" by default.
    testing::HttpResult call(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        return http_call(server->port, testing::HttpCall{method, path,
                                                         {"authorization: Bearer " + token, "content-type: application/json"},
                                                         body.dump()});
    }
    // For calls that must succeed. A failure is recorded and gives an empty object, so the test
    // runs on, but reading a missing "id" from it as a string then throws. Status 204 does not
    // count as success here, which is why deletes use call instead.
    Json ok(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        auto r = call(method, path, body);
        EXPECT_TRUE(r.status == 200 || r.status == 201) << method << " " << path << ": " << r.status << " " << r.body;
        return r.status == 200 || r.status == 201 ? Json::parse(r.body) : Json::object();
    }
    // Runs a statement directly on the server's database, past the API and its checks. Each value
    // is followed by "|" and rows are not separated, so a count of one reads "1|". Only text and
    // integers are written; a null or floating-point value leaves just its "|".
    std::string sql(const std::string& statement) {
        auto rows = db_query_rows(*server->kit.engine->db, statement, {});
        EXPECT_TRUE(rows.ok());
        std::string out;
        if (rows.ok())
            for (const auto& row : *rows)
                for (const auto& v : row) {
                    if (auto* t = std::get_if<std::string>(&v)) out += *t;
                    if (auto* n = std::get_if<std::int64_t>(&v)) out += std::to_string(*n);
                    out += "|";
                }
        return out;
    }
    std::string demo_id() {
        // An id is 36 characters long, so the cut drops the "|" that sql adds after it.
        return sql("select id from docs where kind = 'imagery_providers' and org is null and "
                   "json_extract(data, '$.name') = 'Demo imagery'")
            .substr(0, 36);
    }
};

// Compares the published descriptions with exact lists, in order. The numeric indexes further down
// rely on that order, so a field added in the middle of a kind means changing both the list and
// the indexes after it.
TEST_F(AcquisitionHttpTest, Declarations) {
    ASSERT_FALSE(token.empty());
    Json meta = ok("GET", "/api/v1/meta");
    int acquisition_groups = 0;
    for (const Json& g : meta["groups"])
        if (g["id"] == "acquisition") {
            ++acquisition_groups;
            EXPECT_EQ(g["title"], "Acquisition");
        }
    // The group must be listed exactly once, not merely be present.
    EXPECT_EQ(acquisition_groups, 1);
    struct Kind {
        const char* name;
        const char* scope;
        std::vector<std::string> fields;
    };
    const Kind kinds[] = {
        {"imagery_providers", "shared",
         {"name", "kind", "base_url", "collection", "price_per_km2", "max_download_mb", "api_key", "description", "enabled",
          "products", "max_area_km2", "builtin", "eula_title", "eula_text", "eula_version"}},
        {"orders", "org",
         {"name", "provider", "aoi", "geometry", "product", "scenes", "reference", "area_km2", "quote_credits",
          "charged_credits", "status", "provider_order_id", "placed_at", "delivered_at", "delivered_source", "message"}},
        {"taskings", "org",
         {"name", "provider", "aoi", "geometry", "product", "window_start", "window_end", "priority", "max_cloud", "area_km2",
          "quote_credits", "charged_credits", "status", "provider_ref", "order", "message"}},
        {"collection_tasks", "org",
         {"name", "provider", "aoi", "geometry", "product", "every_days", "max_cloud", "priority", "status", "next_run",
          "last_run", "runs", "failures", "last_tasking", "message"}},
        {"eula_acceptances", "org", {"provider", "version", "accepted_by", "accepted_at"}},
    };
    for (const Kind& k : kinds) {
        Json d = ok("GET", std::string("/api/v1/describe/") + k.name);
        EXPECT_EQ(d["group"], "acquisition") << k.name;
        EXPECT_EQ(d["scope"], k.scope) << k.name;
        std::vector<std::string> names;
        for (const Json& f : d["fields"]) names.push_back(f["name"]);
        // Compares the whole list, so an extra, missing or moved field fails.
        EXPECT_EQ(names, k.fields) << k.name;
    }
    Json providers = ok("GET", "/api/v1/describe/imagery_providers");
    const Json& pf = providers["fields"];
    // Positions count from zero in the list above: 6 is api_key, 11 builtin, 9 products, 4
    // price_per_km2, 10 max_area_km2 and 14 eula_version.
    EXPECT_EQ(pf[6]["kind"], "secret");
    EXPECT_EQ(pf[11]["readonly"], true);
    EXPECT_EQ(pf[9]["default"], Json::array({"optical"}));
    // Compared as text because the JSON library treats 0 and 0.0 as equal; only the dump shows
    // that the default is a floating-point number.
    EXPECT_EQ(pf[4]["default"].dump(), "0.0");
    EXPECT_EQ(pf[10]["default"].dump(), "100000.0");
    EXPECT_EQ(pf[14]["default"], "1");
    Json orders = ok("GET", "/api/v1/describe/orders");
    // Position 10 is status and position 5 is scenes.
    EXPECT_EQ(orders["fields"][10]["values"], Json::array({"draft", "quoted", "placed", "processing", "delivered", "failed", "cancelled"}));
    EXPECT_EQ(orders["fields"][5]["kind"], "json");
    EXPECT_EQ(orders["fields"][5]["required"], true);
    Json acceptances = ok("GET", "/api/v1/describe/eula_acceptances");
    // Acceptances are listed newest first. They can be deleted but not created or changed as
    // ordinary records; the accept command writes them.
    EXPECT_EQ(acceptances["sort"], "accepted_at");
    EXPECT_EQ(acceptances["sort_desc"], true);
    EXPECT_EQ(acceptances["can_create"], false);
    EXPECT_EQ(acceptances["can_update"], false);
    EXPECT_EQ(acceptances["can_delete"], true);

    Json search = ok("GET", "/api/v1/describe/acquire.search");
    std::vector<std::string> args;
    for (const Json& a : search["args"]) args.push_back(a["name"]);
    EXPECT_EQ(args, (std::vector<std::string>{"aoi", "geometry", "from", "to", "max_cloud", "product", "provider", "limit"}));
    // Position 4 is max_cloud, 5 is product and 7 is limit.
    EXPECT_EQ(search["args"][4]["default"], 100);
    EXPECT_EQ(search["args"][5]["default"], "optical");
    EXPECT_EQ(search["args"][7]["default"], 50);
    // These calls carry no authorization header. The answer must be 401 even though the body is
    // empty, not a complaint about arguments.
    for (const char* name : {"acquire.search", "acquire.options", "acquire.buy", "acquire.eula", "acquire.accept_eula"}) {
        auto anonymous = http_call(server->port, testing::HttpCall{"POST", std::string("/api/v1/commands/") + name,
                                                                   {"content-type: application/json"}, "{}"});
        EXPECT_EQ(anonymous.status, 401) << name;
    }
    // Counts the commands whose permission was checked, so that a command absent from the
    // catalogue cannot pass unnoticed.
    int permissions = 0;
    for (const Json& c : meta["commands"]) {
        const std::string name = c["name"];
        if (name == "acquire.accept_eula" || name == "acquire.buy") {
            EXPECT_EQ(c["permission"], "acquire:write");
            // Buying and accepting terms need the write permission; other names that start with
            // "acquire." need only read.
            ++permissions;
        } else if (name.rfind("acquire.", 0) == 0) {
            EXPECT_EQ(c["permission"], "acquire:read") << name;
            ++permissions;
        }
    }
    // Two write commands and three read commands. A new acquire command changes this total.
    EXPECT_EQ(permissions, 5);
}

// Goes from field checks on new providers to the masked key, then the life of an acceptance, and
// last the refusals when the demo provider is off. That last part must stay at the end, because
// the terms check without a provider needs one that is switched on.
TEST_F(AcquisitionHttpTest, ProvidersAndTerms) {
    std::string e200;
    // The letter takes two bytes in UTF-8, so this is 200 characters but 400 bytes. It is accepted
    // below as a title, which shows that the limit counts characters.
    for (int k = 0; k < 200; ++k) e200 += "\xc3\xa9";
    const std::string kDownload = "The biggest download must be from 1 to 10240 MB.";
    struct Case {
        Json body;
        long status;
        std::string message;
    };
    // Rows without a kind make demo providers, which need no web address. A null address counts as
    // missing, and a loopback address gets 403, not 400. The download limits are tried on both
    // sides of each edge: 0 and 10241 fail, 1 and 10240 pass.
    const Case cases[] = {
        {{{"name", "S"}, {"kind", "http"}}, 400, "A provider of kind http needs the supplier's web address."},
        {{{"name", "S"}, {"kind", "stac"}, {"base_url", nullptr}}, 400, "A provider of kind stac needs the supplier's web address."},
        {{{"name", "S"}, {"kind", "http"}, {"base_url", "http://127.0.0.1:9/"}}, 403,
         "that address points inside a private network, which is not allowed"},
        {{{"name", "S"}, {"price_per_km2", -0.5}}, 400, "The price per km2 cannot be less than zero."},
        {{{"name", "S"}, {"max_download_mb", 0}}, 400, kDownload},
        {{{"name", "S"}, {"max_download_mb", 10241}}, 400, kDownload},
        {{{"name", "S"}, {"max_download_mb", 1}}, 201, ""},
        {{{"name", "S"}, {"max_download_mb", 10240}}, 201, ""},
        {{{"name", "S"}, {"products", Json::array()}}, 400, "Products must be optical, sar or both."},
        {{{"name", "S"}, {"products", {"optical", "pan"}}}, 400, "Products must be optical, sar or both."},
        {{{"name", "S"}, {"eula_title", std::string(201, 'x')}}, 400,
         "The terms are too long: the title can have 200 characters, the version 40 and the text 100,000."},
        {{{"name", "S"}, {"eula_title", e200}}, 201, ""},
        {{{"name", "S"}, {"max_area_km2", 0}}, 400, "The biggest area must be more than zero."},
        {{{"name", "S"}, {"builtin", true}}, 400, "provider: \"builtin\" is read-only"},
    };
    for (const Case& c : cases) {
        auto r = call("POST", "/api/v1/imagery_providers", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
        // An empty message marks a row that must be accepted, so there is no refusal text to
        // compare.
        if (!c.message.empty()) {
            EXPECT_EQ(message_of(r), c.message) << c.body.dump();
        }
    }
    Json k = ok("POST", "/api/v1/imagery_providers", {{"name", "K"}, {"api_key", "k1"}});
    const std::string kid = k["id"];
    Json back = ok("GET", "/api/v1/imagery_providers/" + kid);
    EXPECT_EQ(back["api_key"], "********");
    EXPECT_EQ(back["kind"], "demo");
    EXPECT_EQ(back["builtin"], false);
    // Sends the mask back as a form would after loading the record. The mask must be taken as
    // "unchanged", or it would overwrite the real key.
    ok("PATCH", "/api/v1/imagery_providers/" + kid, {{"api_key", "********"}, {"description", "d"}});
    // Reads the database directly, because the API only ever shows the mask for this record.
    EXPECT_EQ(sql("select json_extract(data, '$.api_key') from docs where id = '" + kid + "'"), "k1|");
    // The patch names only the kind, yet the address rule still applies: the change is checked
    // together with the stored fields, which hold no address.
    auto to_http = call("PATCH", "/api/v1/imagery_providers/" + kid, {{"kind", "http"}});
    EXPECT_EQ(to_http.status, 400);
    EXPECT_EQ(message_of(to_http), "A provider of kind http needs the supplier's web address.");

    Json t = ok("POST", "/api/v1/imagery_providers",
                {{"name", "Terms Co"}, {"eula_title", "Rules"}, {"eula_text", "Be kind."}, {"eula_version", "2"}});
    const std::string tid = t["id"];
    // Compares the whole answer, so the unset acceptance fields must be present as null and not
    // left out.
    EXPECT_EQ(ok("POST", "/api/v1/commands/acquire.eula", {{"provider", tid}}),
              Json({{"accepted", false}, {"accepted_at", nullptr}, {"accepted_by", nullptr}, {"required", true},
                    {"text", "Be kind."}, {"title", "Rules"}, {"version", "2"}}));
    // The version must match exactly; the trailing space alone makes it a different one. This
    // keeps a user from accepting terms other than those that were shown.
    auto changed = call("POST", "/api/v1/commands/acquire.accept_eula", {{"provider", tid}, {"version", "2 "}});
    EXPECT_EQ(changed.status, 400);
    EXPECT_EQ(message_of(changed), "The terms changed. Read them again.");
    Json accepted = ok("POST", "/api/v1/commands/acquire.accept_eula", {{"provider", tid}, {"version", "2"}});
    EXPECT_EQ(accepted["accepted"], true);
    // The acceptance records the user's name, not an id. The "|" is added to match the output of
    // sql.
    EXPECT_EQ(accepted["accepted_by"].get<std::string>() + "|",
              sql("select json_extract(data, '$.name') from docs where kind = 'users' and json_extract(data, '$.email') = '" +
                  std::string(kKitAdminEmail) + "'"));
    EXPECT_TRUE(accepted["accepted_at"].is_string());
    // Accepting the same version again succeeds but adds no second record.
    ok("POST", "/api/v1/commands/acquire.accept_eula", {{"provider", tid}, {"version", "2"}});
    EXPECT_EQ(sql("select count(*) from docs where kind = 'eula_acceptances'"), "1|");
    auto direct = call("POST", "/api/v1/eula_acceptances", {{"provider", tid}, {"version", "2"}});
    EXPECT_EQ(direct.status, 403);
    EXPECT_EQ(message_of(direct), "Accepted supplier terms cannot be created this way");
    // Only one acceptance exists at this point, so the first 36 characters are its id.
    const std::string acceptance = sql("select id from docs where kind = 'eula_acceptances'").substr(0, 36);
    auto removed = call("DELETE", "/api/v1/eula_acceptances/" + acceptance);
    EXPECT_TRUE(removed.status == 200 || removed.status == 204) << removed.status;
    // Deleting the record withdraws the acceptance.
    EXPECT_EQ(ok("POST", "/api/v1/commands/acquire.eula", {{"provider", tid}})["accepted"], false);
    // Accepts once more, so that the next refusal can only come from the new version and not from
    // the deletion above.
    ok("POST", "/api/v1/commands/acquire.accept_eula", {{"provider", tid}, {"version", "2"}});
    ok("PATCH", "/api/v1/imagery_providers/" + tid, {{"eula_version", "3"}});
    Json v3 = ok("POST", "/api/v1/commands/acquire.eula", {{"provider", tid}});
    // An acceptance covers one version. The record for "2" does not count for "3", and its name
    // and time are not shown either.
    EXPECT_EQ(v3["accepted"], false);
    EXPECT_EQ(v3["accepted_by"], nullptr);
    EXPECT_EQ(v3["accepted_at"], nullptr);
    // Without a provider the command falls back to a default one. Where no terms are required,
    // accepted is true although nobody accepted anything.
    Json plain = ok("POST", "/api/v1/commands/acquire.eula");
    EXPECT_EQ(plain["required"], false);
    EXPECT_EQ(plain["accepted"], true);
    EXPECT_EQ(plain["version"], "1");

    // Switching the demonstration provider off.
    const std::string demo = demo_id();
    ok("PATCH", "/api/v1/imagery_providers/" + demo, {{"enabled", false}});
    struct Refusal {
        Json args;
        long status;
        std::string message;
    };
    // Separates three cases: no provider to fall back on and a named provider that is off both
    // give 503, while an unknown id gives 404. The providers made earlier in this test do not
    // stand in for the demo one.
    const Refusal refusals[] = {
        {{{"geometry", p}, {"from", "2025-01-01"}, {"to", "2025-03-01"}}, 503,
         "No imagery provider is switched on. Ask an administrator to turn one on."},
        {{{"geometry", p}, {"from", "2025-01-01"}, {"to", "2025-03-01"}, {"provider", demo}}, 503, "That imagery provider is switched off."},
        {{{"geometry", p}, {"from", "2025-01-01"}, {"to", "2025-03-01"}, {"provider", "nope"}}, 404, "That imagery provider does not exist."},
    };
    for (const Refusal& r : refusals) {
        auto answer = call("POST", "/api/v1/commands/acquire.search", r.args);
        EXPECT_EQ(answer.status, r.status) << r.args.dump();
        EXPECT_EQ(message_of(answer), r.message);
    }
}

// The search comes first because the order below depends on the scenes it keeps. The guards at the
// end then change statuses in the database, so they use records of their own.
TEST_F(AcquisitionHttpTest, SearchKeepOrderAndGuards) {
    const std::string demo = demo_id();
    // The limit is far above the 10 scenes expected, so it cannot cut the list. The next date in
    // the six-day rhythm would be 2 March, after the last day.
    Json found = ok("POST", "/api/v1/commands/acquire.search", {{"geometry", p}, {"from", "2025-01-01"}, {"to", "2025-03-01"}, {"limit", 500}});
    EXPECT_EQ(found["provider"], demo);
    // The area is worked out from the polygon, about 82 km2 for this square.
    EXPECT_GT(found["area_km2"].get<double>(), 80);
    ASSERT_EQ(found["scenes"].size(), 10u);  // one cell, every 6 days from 1 January to 24 February
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    // Keys hold the organisation, then the provider, then the scene id, so the prefix selects what
    // this organisation kept from this provider.
    const std::string prefix = "acquire:scene:" + server->kit.org + ":" + demo + ":";
    EXPECT_EQ(sql("select count(*) from kv where key like '" + prefix + "%'"), "10|");
    for (const Json& scene : found["scenes"]) {
        const std::string key = prefix + scene["id"].get<std::string>();
        auto rows = db_query_rows(*server->kit.engine->db, "select value, expires_at from kv where key = ?1", {key});
        ASSERT_TRUE(rows.ok() && rows->size() == 1) << key;
        // The kept value is the full scene as it was answered, not a shortened form.
        EXPECT_EQ(Json::parse(std::get<std::string>((*rows)[0][0])), scene);
        const std::int64_t expires = std::get<std::int64_t>((*rows)[0][1]);
        // The time was read after the search, so a slow run shows slightly less than 7 days; five
        // seconds are allowed.
        EXPECT_NEAR(static_cast<double>(expires - now), 604800.0, 5.0);
    }
    // The demo provider must give the same answer for the same question, including the scene ids.
    EXPECT_EQ(ok("POST", "/api/v1/commands/acquire.search", {{"geometry", p}, {"from", "2025-01-01"}, {"to", "2025-03-01"}, {"limit", 500}}),
              found);
    // 6 February 2026 is 401 days after 1 January 2025, one more than allowed.
    auto refused = call("POST", "/api/v1/commands/acquire.search", {{"geometry", p}, {"from", "2025-01-01"}, {"to", "2026-02-06"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message_of(refused), "Search at most 400 days at a time.");

    Json scene = found["scenes"][0];
    Json sent = scene;
    // Falsifies the footprint and area but keeps the id. The stored order must hold the scene as
    // the search kept it, so what the client says about a scene is replaced by the kept copy.
    sent["footprint"] = square(0, 0, 1, 1);
    sent["area_km2"] = 0;
    Json order = ok("POST", "/api/v1/orders", {{"name", "O"}, {"provider", demo}, {"geometry", p}, {"scenes", {sent}}});
    Json stored = ok("GET", "/api/v1/orders/" + order["id"].get<std::string>());
    EXPECT_EQ(stored["scenes"], Json::array({scene}));
    EXPECT_EQ(stored["geometry"], p);
    EXPECT_EQ(stored["status"], "draft");
    // The same order with a status is refused whole: a new order starts as a draft, and clients
    // cannot set its status.
    auto placed = call("POST", "/api/v1/orders", {{"name", "O"}, {"provider", demo}, {"geometry", p}, {"scenes", {sent}}, {"status", "placed"}});
    EXPECT_EQ(placed.status, 400);
    EXPECT_EQ(message_of(placed), "order: \"status\" is read-only");
    // Start and end on the same day is refused, so the end must be strictly later.
    auto tasking = call("POST", "/api/v1/taskings", {{"name", "T"}, {"geometry", p}, {"window_start", "2026-01-01"}, {"window_end", "2026-01-01"}});
    EXPECT_EQ(tasking.status, 400);
    EXPECT_EQ(message_of(tasking), "The end of the time window must come after its start.");
    // No provider is named, so the request must be given the demo one.
    Json request = ok("POST", "/api/v1/taskings", {{"name", "T"}, {"geometry", p}, {"window_start", "2026-01-01"}, {"window_end", "2027-01-01"}});
    EXPECT_EQ(request["provider"], demo);

    // One attempt to delete a record in a given status. A code of 200 stands for any successful
    // delete, 200 or 204.
    struct Guard {
        const char* kind;
        std::string id;
        const char* status;
        long code;
    };
    // Each guard gets its own record, since a successful delete removes it.
    auto fresh_order = [&] { return ok("POST", "/api/v1/orders", {{"name", "G"}, {"provider", demo}, {"geometry", p}, {"scenes", {scene}}})["id"].get<std::string>(); };
    auto fresh_request = [&] {
        return ok("POST", "/api/v1/taskings", {{"name", "G"}, {"geometry", p}, {"window_start", "2026-01-01"}, {"window_end", "2026-02-01"}})["id"].get<std::string>();
    };
    // Placed, processing and submitted records are still running and must be cancelled first.
    // Delivered and rejected ones are finished and can go.
    const Guard guards[] = {
        {"orders", fresh_order(), "placed", 409},      {"orders", fresh_order(), "processing", 409},
        {"orders", fresh_order(), "delivered", 200},   {"taskings", fresh_request(), "submitted", 409},
        {"taskings", fresh_request(), "rejected", 200},
    };
    for (const Guard& g : guards) {
        // Written straight to the database because status is read-only in the API.
        sql("update docs set data = json_set(data, '$.status', '" + std::string(g.status) + "') where id = '" + g.id + "'");
        auto r = call("DELETE", std::string("/api/v1/") + g.kind + "/" + g.id);
        if (g.code == 409) {
            EXPECT_EQ(r.status, 409) << g.kind << " " << g.status;
            // The message depends on the kind: orders and tasking requests have different wording.
            EXPECT_EQ(message_of(r), std::string(g.kind) == "orders" ? "Cancel the order before deleting it."
                                                                     : "Cancel the request before deleting it.");
        } else {
            EXPECT_TRUE(r.status == 200 || r.status == 204) << g.kind << " " << g.status << " " << r.status;
        }
    }
}

}  // namespace acquisition_http_test
}  // namespace vuo
