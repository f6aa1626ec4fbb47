// The map server check against loopback stand-ins and the copy of a source, on a kit folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kernel/clock.h"
#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/features/feature_store.h"
#include "kernel/net/private_urls.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/sources/tools.h"

namespace vuo {
namespace {

// Gives the first column of the first row as an integer. A failed query, an empty result or a
// value that is no integer (max() over no rows gives NULL) becomes -1, which no count(*) can
// return.
std::int64_t tools_count(TestKit& kit, const std::string& sql, const SqlParams& params = {}) {
    auto rows = db_query_rows(*kit.engine->db, sql, params);
    if (!rows || rows->empty()) return -1;
    auto* n = std::get_if<std::int64_t>(&rows->at(0)[0]);
    return n ? *n : -1;
}

// The document is built in memory and never stored, so the address functions can be called
// directly, even with an address such as "".
Document tools_server(Json data) {
    Document d;
    d.id = "server";
    d.kind = "map_servers";
    d.data = std::move(data);
    return d;
}

// Puts the process clock on the given day at noon UTC until the object goes.
struct ToolsClockAt {
    // The clock moves by a difference: the wanted moment less the present one, in milliseconds.
    // The difference is negative once real time has passed that noon, so the clock then goes back.
    explicit ToolsClockAt(std::int64_t unix_noon) {
        advance_clock(std::chrono::seconds(unix_noon) -
                      std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()));
    }
    // Resetting in the destructor also covers a test that a failed ASSERT ends early; otherwise
    // the tests after it in this process would run on the moved clock.
    ~ToolsClockAt() { reset_clock(); }
};
constexpr std::int64_t k14December2026Noon = 1797249600;  // 2026-12-14T12:00:00Z

TEST(MapServerCheckTest, TheTestAddressOfEachKindOfServer) {
    // Noon is twelve hours from either midnight, so the seconds the test takes cannot change the
    // expected dates.
    ToolsClockAt clock(k14December2026Noon);
    // The placeholder lies two steps back from the clock: December 2026 gives October, written
    // with an underscore, and the 14th gives the 12th. A step that is neither month nor day, here
    // "none", is treated as a day.
    EXPECT_EQ(time_placeholder_value("month"), "2026_10");
    EXPECT_EQ(time_placeholder_value("day"), "2026-12-12");
    EXPECT_EQ(time_placeholder_value("none"), "2026-12-12");
    struct Row {
        const char* name;
        Json data;
        std::string address;
    };
    // Tile addresses are templates: {s} becomes a, each time it occurs, and {z}, {x} and {y}
    // become 0. WMS addresses are no templates, so their braces are percent-encoded. Their two
    // parameters are appended after an existing query and before the fragment, and a service
    // already given stays in place: ?map=x&service=old#top becomes
    // ?map=x&service=old&service=WMS&request=GetCapabilities#top.
    const Row rows[] = {
        {"subdomain and zeros", Json{{"url", "https://{s}.t.example/{z}/{x}/{y}.png"}}, "https://a.t.example/0/0/0.png"},
        {"no subdomain", Json{{"url", "https://t.example/{z}/{x}/{y}?k={s}{s}"}}, "https://t.example/0/0/0?k=aa"},
        {"month", Json{{"url", "https://t.example/{time}/{z}/{x}/{y}"}, {"time_step", "month"}},
         "https://t.example/2026_10/0/0/0"},
        {"day", Json{{"url", "https://t.example/{time}/{z}/{x}/{y}"}, {"time_step", "day"}},
         "https://t.example/2026-12-12/0/0/0"},
        {"no time step", Json{{"url", "https://t.example/{time}/{z}/{x}/{y}"}}, "https://t.example/2026-12-12/0/0/0"},
        {"wms", Json{{"kind", "wms"}, {"url", "http://w.example/wms"}},
         "http://w.example/wms?service=WMS&request=GetCapabilities"},
        {"wms with a query", Json{{"kind", "wms"}, {"url", "http://w.example/wms?map=x&service=old#top"}},
         "http://w.example/wms?map=x&service=old&service=WMS&request=GetCapabilities#top"},
        {"wms keeps tile marks", Json{{"kind", "wms"}, {"url", "http://w.example/{z}"}},
         "http://w.example/%7Bz%7D?service=WMS&request=GetCapabilities"},
    };
    // The ASSERT ends the whole test at the first row without an address, since reading the
    // address of a failed result would be invalid. A wrong address only marks its row, and the
    // loop goes on.
    for (const Row& row : rows) {
        auto address = map_server_test_address(tools_server(row.data));
        ASSERT_TRUE(address) << row.name << ": " << address.error().message;
        EXPECT_EQ(*address, row.address) << row.name;
    }
    // An empty address fails for both kinds of server, but the texts differ: the WMS path answers
    // with a full sentence, the tile path with a short phrase.
    auto empty_wms = probe_map_server(tools_server(Json{{"kind", "wms"}, {"url", ""}}));
    ASSERT_FALSE(empty_wms);
    EXPECT_EQ(empty_wms.error().kind, ErrorKind::invalid);
    EXPECT_EQ(empty_wms.error().message, "The map server address is not a valid web address.");
    auto empty_xyz = probe_map_server(tools_server(Json{{"url", ""}}));
    ASSERT_FALSE(empty_xyz);
    EXPECT_EQ(empty_xyz.error().message, "not a valid web address");
}

TEST(MapServerCheckTest, AnswersStatusTypeAndTimeWithoutReadingTheBody) {
    // The handler answers while the test's own thread waits in run_action, so the two share this
    // answer under the mutex. Both are declared before the peer and so outlive it, which matters
    // because the handler holds them by reference.
    auto answer = std::make_shared<FakeResponse>(FakeResponse{"image/png", "\x89PNG", 200});
    std::mutex mutex;
    FakePeer peer = serve_fake_peer([&](const RecordedRequest&) {
        std::lock_guard<std::mutex> g(mutex);
        return *answer;
    });
    // Swaps what the peer answers from the next request on, so a single stored map server can be
    // checked against several kinds of answer.
    auto set = [&](FakeResponse r) {
        std::lock_guard<std::mutex> g(mutex);
        *answer = std::move(r);
    };
    TestKit kit = start_test_kit();
    // The checks run as a plain viewer, while the map server is created by the administrator:
    // looking at a server needs no right to change it.
    Context viewer = kit_user_context(kit, {"viewer"});
    auto made = create_doc(kit_admin_context(kit), "map_servers",
                           Json{{"name", "Local tiles"}, {"url", peer.base + "/{s}/{z}/{x}/{y}.png"}});
    ASSERT_TRUE(made) << made.error().message;
    // The history count and the time of the last change are taken after the creation and before
    // the first check, so the comparison at the end sees only what the checks did.
    const std::int64_t history = tools_count(kit, "SELECT count(*) FROM docs WHERE kind = 'history'");
    const std::string updated = made->updated_at;

    auto ok = run_action(viewer, "map_servers", made->id, "check", Json::object());
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ((*ok)["content_type"], "image/png");
    EXPECT_EQ((*ok)["ok"], true);
    EXPECT_EQ((*ok)["status"], 200);
    // Zero is accepted, because an answer over loopback can take less than a millisecond.
    ASSERT_TRUE((*ok)["ms"].is_number_integer());
    EXPECT_GE((*ok)["ms"].get<std::int64_t>(), 0);
    auto asked = last_recorded_request(peer);
    ASSERT_TRUE(asked);
    // The stored template ended in /{s}/{z}/{x}/{y}.png, so this path shows that the check went
    // through the same filling in as the address test above.
    EXPECT_EQ(asked->path, "/a/0/0/0.png");
    // All headers of that name are gathered before comparing, so a second User-Agent would fail
    // the test as surely as a missing or wrong one.
    std::vector<std::string> agents;
    for (const auto& [name, value] : asked->headers)
        if (name == "User-Agent") agents.push_back(value);
    EXPECT_EQ(agents, std::vector<std::string>{"vuo-zuzor/0.2.0"});

    set({"text/plain", "no such tile", 404});
    // An error status is still an answer. The action succeeds and reports ok as false with the
    // status; a failed action is kept for a server that gave no answer at all.
    auto missing = run_action(viewer, "map_servers", made->id, "check", Json::object());
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ((*missing)["ok"], false);
    EXPECT_EQ((*missing)["status"], 404);
    EXPECT_EQ((*missing)["content_type"], "text/plain");

    set({"image/p\xC3\xA9ng", "x", 200});
    // The content type holds the bytes C3 A9, which are not ASCII. The check reports an empty type
    // rather than passing them on.
    EXPECT_EQ((*run_action(viewer, "map_servers", made->id, "check", Json::object()))["content_type"], "");

    set({"image/png", std::string(50u << 20, 'x'), 200});
    // The body is 50 << 20 = 52428800 bytes. The check has its status from the head of the answer
    // and needs none of this.
    auto large = run_action(viewer, "map_servers", made->id, "check", Json::object());
    ASSERT_TRUE(large) << large.error().message;
    EXPECT_EQ((*large)["status"], 200);
    // The peer may notice the closed connection only after the action has returned, so the test
    // polls for up to 500 times 10 ms, five seconds. The count must be exactly 1: the small
    // answers before it were not cut short.
    for (int i = 0; i < 500 && answers_cut_short(peer) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answers_cut_short(peer), 1u);

    // None of the checks may write to the store: no history entry is added and the server's time
    // of change stays as it was.
    EXPECT_EQ(tools_count(kit, "SELECT count(*) FROM docs WHERE kind = 'history'"), history);
    EXPECT_EQ(get_doc(viewer, "map_servers", made->id)->updated_at, updated);
}

TEST(MapServerCheckTest, RefusedAndSilentAddresses) {
    FakePeer peer = serve_fake_peer(json_response(Json::object()));
    TestKit kit = start_test_kit();
    Context viewer = kit_user_context(kit, {"viewer"});
    auto made = create_doc(kit_admin_context(kit), "map_servers",
                           Json{{"name", "Local wms"}, {"kind", "wms"}, {"url", peer.base + "/wms?map=x"}});
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(run_action(viewer, "map_servers", made->id, "check", Json::object()));
    // The query stored with the address survives, and the WMS parameters follow it with & instead
    // of a second question mark.
    EXPECT_EQ(last_recorded_request(peer)->path, "/wms?map=x&service=WMS&request=GetCapabilities");

    // With the override off, the loopback peer that has just answered counts as a private address
    // and is refused. The override goes back on before any ASSERT, because a failed ASSERT leaves
    // the test at once and later tests would inherit the refusal.
    set_private_urls_override(false);
    auto refused = run_action(viewer, "map_servers", made->id, "check", Json::object());
    set_private_urls_override(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "that address points inside a private network, which is not allowed");

    // Finds a port where nobody listens. The zeroed address asks for port 0, so bind picks a free
    // one, getsockname reads which it was, and closing the socket leaves it without a listener.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is held in network byte order, hence ntohs before it goes into the address. No
    // answer at all gives the kind unavailable, unlike the 404 above, which was a result.
    auto silent = probe_map_server(
        tools_server(Json{{"url", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/{z}/{x}/{y}"}}));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(silent.error().message, "The map server did not answer. Check the address and try again.");
}

// A GeoJSON point, with x as the longitude and y as the latitude.
Json tools_point(double x, double y) { return Json{{"type", "Point"}, {"coordinates", {x, y}}}; }

// GoogleTest builds a new fixture for each test, so each starts with its own kit and store. The
// kit must stay declared above the admin context, because members are initialised in that order
// and the context is made from the kit.
class DuplicateSourceTest : public ::testing::Test {
protected:
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);

    // A function that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and
    // an empty document is handed back.
    Document source(const Context& ctx, Json data) {
        auto made = create_doc(ctx, "sources", std::move(data));
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : Document{};
    }
    // The features go in through insert_features under the source's own organisation, not through
    // an action. A failed ASSERT here ends only this helper, and the calling test goes on.
    void add(const Document& s, std::vector<NewFeature> features) {
        auto r = insert_features(*kit.engine, *s.org, s.id, std::nullopt, features);
        ASSERT_TRUE(r) << r.error().message;
    }
    // The x values run from 0 to 179 and start again, so any number of points keeps a valid
    // longitude. The features have neither fid nor label.
    std::vector<NewFeature> points(std::size_t n) {
        std::vector<NewFeature> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i].geometry = tools_point(static_cast<double>(i % 180), 1);
        return out;
    }
    Result<Json> duplicate(const Context& ctx, const Document& s, Json args = Json::object()) {
        return run_action(ctx, "sources", s.id, "duplicate", std::move(args));
    }
    // Counts the sources of all organisations, so a stray copy is noticed wherever it lands.
    std::int64_t sources_count() { return tools_count(kit, "SELECT count(*) FROM docs WHERE kind = 'sources'"); }
};

TEST_F(DuplicateSourceTest, CopiesSettingsAndEveryFeature) {
    // The settings mix a null, an empty list and a zero. The copy drops the null style but keeps
    // the empty tags, so only null may be treated as unset.
    Document roads = source(admin, Json{{"name", "Roads"}, {"description", "Main roads"}, {"style", nullptr},
                                        {"tags", Json::array()}, {"sensitivity", 0}, {"license", "CC-BY"}});
    // Between them the three features leave out the fid, the label and the geometry, so the
    // comparison below covers missing parts as well as filled ones.
    add(roads, {NewFeature{"r1", "A1", tools_point(1, 2), Json{{"lanes", 2}}},
                NewFeature{std::nullopt, "A2", tools_point(3, 4), Json::object()},
                NewFeature{"r3", std::nullopt, std::nullopt, Json{{"closed", true}}}});
    auto copied = duplicate(admin, roads);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ((*copied)["feature_count"], 3);
    EXPECT_EQ((*copied)["name"], "Roads (copy)");
    const std::string id = (*copied)["id"];
    auto copy = get_doc(admin, "sources", id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->data["description"], "Main roads");
    EXPECT_EQ(copy->data["license"], "CC-BY");
    EXPECT_EQ(copy->data["tags"], Json::array());
    EXPECT_FALSE(copy->data.contains("style")) << copy->data.dump();
    EXPECT_EQ(copy->data["feature_count"], 3);
    EXPECT_EQ(copy->org, roads.org);

    auto originals = list_features(*kit.engine, *roads.org, roads.id, std::nullopt, 10, 0);
    auto copies = list_features(*kit.engine, *copy->org, id, std::nullopt, 10, 0);
    ASSERT_TRUE(originals && copies);
    ASSERT_EQ(copies->size(), 3u);
    // The copies are numbered 0, 1, 2 in the order of the originals and point to the new source.
    // Reading with a null default makes a missing key equal to a stored null, so either form of
    // "nothing" passes.
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& a = (*originals)[i].data;
        const Json& b = (*copies)[i].data;
        EXPECT_EQ(b["seq"], static_cast<std::int64_t>(i));
        EXPECT_EQ(b["source"], id);
        for (const char* key : {"geometry", "properties", "fid", "label"})
            EXPECT_EQ(b.value(key, Json()), a.value(key, Json())) << key << " of " << i;
    }

    // The name is trimmed first. Two spaces leave nothing and fall back to the default, while "
    // Mine " becomes "Mine" without a suffix.
    EXPECT_EQ((*duplicate(admin, roads, Json{{"name", "  "}}))["name"], "Roads (copy)");
    EXPECT_EQ((*duplicate(admin, roads, Json{{"name", " Mine "}}))["name"], "Mine");
    Document empty = source(admin, Json{{"name", "Empty"}});
    EXPECT_EQ((*duplicate(admin, empty))["feature_count"], 0);

    // A name that is no text, and a number fid, as older data may hold them.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "UPDATE docs SET data = json_set(data, '$.name', 7) WHERE id = ?1",
                                 {roads.id}));
    // These updates write to the table directly, past create_doc and insert_features, to put
    // integers where text is expected in the fid and label of all three features.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "UPDATE docs SET data = json_set(data, '$.fid', 9, '$.label', 10) WHERE kind = "
                                 "'features' AND json_extract(data, '$.source') = ?1",
                                 {roads.id}));
    auto nameless = duplicate(admin, roads);
    ASSERT_TRUE(nameless) << nameless.error().message;
    // With 7 as its name, the source counts as nameless and the copy is named after the word
    // "Source". The number fid is not turned into text: the copied feature has none, or a null.
    EXPECT_EQ((*nameless)["name"], "Source (copy)");
    auto bare = list_features(*kit.engine, *roads.org, (*nameless)["id"].get<std::string>(), std::nullopt, 10, 0);
    ASSERT_TRUE(bare);
    for (const Document& f : *bare) EXPECT_TRUE(!f.data.contains("fid") || f.data["fid"].is_null()) << f.data.dump();
}

TEST_F(DuplicateSourceTest, RefusalsAndAFailedCopyLeaveNothing) {
    Document roads = source(admin, Json{{"name", "Roads"}});
    // The copy has to be large enough to reach the trigger below, which fires on the 7000th
    // feature, seq 6999.
    add(roads, points(8000));
    auto viewer = duplicate(kit_user_context(kit, {"viewer"}), roads);
    ASSERT_FALSE(viewer);
    EXPECT_EQ(viewer.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(viewer.error().message, "you are not allowed to do this (sources:write)");

    const std::int64_t before = sources_count();
    const std::int64_t features = tools_count(kit, "SELECT count(*) FROM docs WHERE kind = 'features'");
    // The trigger is created after the originals are stored, so it can only hit the copy. ABORT in
    // SQLite undoes the failing statement alone and leaves its transaction open, so features
    // already written disappear only if the copy is rolled back as a whole.
    ASSERT_TRUE(db_run_statement(*kit.engine->db,
                                 "CREATE TRIGGER tools_refuse_7000 BEFORE INSERT ON docs WHEN new.kind = 'features' AND "
                                 "json_extract(new.data, '$.seq') = 6999 BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                 {}));
    auto failed = duplicate(admin, roads);
    ASSERT_FALSE(failed);
    // The database's own text, "refused", does not reach the caller, who sees only a general
    // message.
    EXPECT_EQ(failed.error().kind, ErrorKind::internal);
    EXPECT_EQ(failed.error().message, "internal error");
    // Both counts matter: neither the new source nor any of its first features may remain.
    EXPECT_EQ(sources_count(), before);
    EXPECT_EQ(tools_count(kit, "SELECT count(*) FROM docs WHERE kind = 'features'"), features);
}

TEST_F(DuplicateSourceTest, AtMostOneHundredThousandFeatures) {
    Document big = source(admin, Json{{"name", "Big"}});
    // Exactly 100000 features is still allowed; the limit includes its own value.
    add(big, points(100000));
    auto copied = duplicate(admin, big);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ((*copied)["feature_count"], 100000);
    // Numbering starts at 0, so the last of 100000 copied features has seq 99999. A number that
    // started again part of the way through would give a lower maximum.
    EXPECT_EQ(tools_count(kit, "SELECT max(json_extract(data, '$.seq')) FROM docs WHERE kind = 'features' AND "
                               "json_extract(data, '$.source') = ?1",
                          {(*copied)["id"].get<std::string>()}),
              99999);
    // One more feature makes 100001, the smallest count that is refused. No new source may be left
    // behind by the refusal.
    add(big, points(1));
    const std::int64_t before = sources_count();
    auto refused = duplicate(admin, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message,
              "This source has more than 100000 features, which is too many to copy. Use an export instead.");
    EXPECT_EQ(sources_count(), before);
}

TEST_F(DuplicateSourceTest, AnAdministratorsCopyStaysInTheSourcesOrganisation) {
    // The source belongs to another organisation than the administrator's context, so the copy
    // could land in either one.
    Context owner = kit_org_context(kit, "Bravo");
    Document theirs = source(owner, Json{{"name", "Wells"}});
    add(theirs, points(3));
    auto by_admin = duplicate(admin, theirs);
    ASSERT_TRUE(by_admin) << by_admin.error().message;
    EXPECT_EQ((*by_admin)["feature_count"], 3);
    const std::string copy_id = (*by_admin)["id"];
    // The copy is read back as the owner, which shows that the people of the source's organisation
    // can open what the administrator made.
    auto copy = get_doc(owner, "sources", copy_id);
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(copy->org, theirs.org);
    // The features carry an organisation of their own, so it is checked apart from that of the
    // source document.
    EXPECT_EQ(tools_count(kit, "SELECT count(*) FROM docs WHERE kind = 'features' AND org = ?1 AND "
                               "json_extract(data, '$.source') = ?2",
                          {*theirs.org, copy_id}),
              3);
    auto by_owner = duplicate(owner, theirs);
    ASSERT_TRUE(by_owner) << by_owner.error().message;
    EXPECT_EQ((*by_owner)["feature_count"], 3);
    EXPECT_EQ(get_doc(owner, "sources", (*by_owner)["id"].get<std::string>())->org, theirs.org);
}

}  // namespace
}  // namespace vuo
