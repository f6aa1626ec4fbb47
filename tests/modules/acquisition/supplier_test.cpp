// Suppliers with the plain JSON interface, played by a recording loopback peer: the archive search, the
// order placement, the status refresh with its delivery downloads, and every way an answer can fail.
#include <gtest/gtest.h>

#include <strings.h>

#include <map>
#include <mutex>

#include "kernel/engine/engine.h"
#include "kernel/net/private_urls.h"
#include "kernel/registry/commands.h"
#include "kernel/testkit/fake_peer.h"
#include "modules/acquisition/orders.h"
#include "modules/acquisition/remote.h"
#include "tests/modules/acquisition/order_fixture.h"

namespace vuo {
namespace {

using namespace vuo::ordertest;

// Scans the headers in recorded order and ignores case in the name, so "authorization" matches
// "Authorization". An absent header gives nullopt, which lets the tests tell "not sent" from "sent
// with an empty value".
std::optional<std::string> supplier_header(const RecordedRequest& request, const std::string& name) {
    for (const auto& [n, v] : request.headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

// Wraps a value as a 200 JSON answer, for places that need a whole FakeResponse, such as the case
// table in the failure test.
FakeResponse supplier_json(const Json& v) { return {"application/json", v.dump(), 200}; }

// GoogleTest builds a new fixture for each test, so scripted answers do not carry over. The member
// order matters: the peer needs the script, and the provider needs both the running kit and the
// peer's address, and members are initialised in the order they are declared.
class Supplier : public ::testing::Test {
protected:
    std::shared_ptr<PathScript> script = std::make_shared<PathScript>();
    FakePeer peer = serve_script(script);
    OrderKit k = start_order_kit();
    // The surplus slashes in the base address are deliberate. The tests expect requests at
    // "/api/search", so trailing slashes have to be dropped before the path is joined on.
    Document sup = make_provider(k, {{"name", "Sup"}, {"kind", "http"}, {"base_url", peer.base + "/api///"},
                                     {"api_key", "k"}, {"products", {"optical", "sar"}}});

    // One test switches the override off to see a loopback address refused. Turning it back on in
    // the destructor also covers a test that leaves early through a failed ASSERT.
    ~Supplier() override { set_private_urls_override(true); }

    // Builds n scenes that differ in id, place and day. Scene 1 is "sup-1" with box(10.01, 48,
    // 10.11, 48.1), taken on 2025-01-01. The day is a "0" followed by i, so n must stay at 9 or
    // below to give valid dates.
    Json scenes_answer(int n) {
        Json scenes = Json::array();
        for (int i = 1; i <= n; ++i)
            scenes.push_back({{"id", "sup-" + std::to_string(i)},
                              {"footprint", box(10 + i * 0.01, 48, 10.1 + i * 0.01, 48.1)},
                              {"acquired_at", "2025-01-0" + std::to_string(i) + "T10:00:00Z"}});
        return {{"scenes", scenes}};
    }
    // Runs the search command with a default area, period and provider. Keys in extra replace the
    // defaults, so passing "provider" sends the same query to another supplier.
    Result<Json> search(const Json& extra = Json::object()) {
        Json args{{"geometry", area_p()}, {"from", "2025-01-01"}, {"to", "2025-03-01"}, {"provider", sup.id}};
        args.update(extra);
        return execute_command(k.admin, "acquire.search", args);
    }
    // Copies the recorded requests whose path matches exactly, in the order they were recorded, so
    // back() is the newest one for that path.
    std::vector<RecordedRequest> requests_to(const std::string& path) {
        std::vector<RecordedRequest> out;
        for (auto& r : recorded_requests(peer))
            if (r.path == path) out.push_back(r);
        return out;
    }
};

// Five scenes come back for a limit of 3. The second has no footprint and is skipped without using
// up the limit, so the result is sup-1, sup-3 and sup-4, while sup-5 is cut off.
TEST_F(Supplier, SearchSendsTheQueryAndReadsTheScenes) {
    Json answer = scenes_answer(5);
    // Indexes are one lower than the ids: entry 1 is sup-2, entry 2 is sup-3 and entry 3 is sup-4.
    answer["scenes"][1].erase("footprint");
    answer["scenes"][2]["product"] = "sar";
    answer["scenes"][3]["area_km2"] = 12;
    script->json("/api/search", answer);
    auto found = search({{"limit", 3}});
    ASSERT_TRUE(found) << found.error().message;
    auto sent = requests_to("/api/search");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(supplier_header(sent[0], "Authorization"), "Bearer k");
    // The body is compared after parsing, so key order does not matter. Plain dates go out as
    // midnight UTC with milliseconds, and max_cloud 100 and product "optical" are filled in, since
    // the search passed neither.
    EXPECT_EQ(Json::parse(sent[0].body),
              (Json{{"aoi", area_p()}, {"from", "2025-01-01T00:00:00.000Z"}, {"limit", 3}, {"max_cloud", 100},
                    {"product", "optical"}, {"to", "2025-03-01T00:00:00.000Z"}}));
    const Json& scenes = (*found)["scenes"];
    ASSERT_EQ(scenes.size(), 3u);
    EXPECT_EQ(scenes[0]["id"], "sup-1");
    EXPECT_EQ(scenes[1]["id"], "sup-3");
    EXPECT_EQ(scenes[2]["id"], "sup-4");
    // sup-1 came without a product and takes the one that was asked for, while sup-3 below keeps
    // the "sar" it was sent with.
    EXPECT_EQ(scenes[0]["product"], "optical");
    EXPECT_EQ(scenes[1]["product"], "sar");
    // An area stated by the supplier is kept as it is, not replaced by one worked out from the
    // footprint.
    EXPECT_EQ(scenes[2]["area_km2"], 12);

    // A provider without a key sends no Authorization header.
    Document keyless = make_provider(k, {{"name", "Open"}, {"kind", "http"}, {"base_url", peer.base + "/api"},
                                         {"products", {"optical"}}});
    ASSERT_TRUE(search({{"provider", keyless.id}}));
    // Both searches reached the same peer and path, so the check has to read the newest request;
    // the first one did carry the key.
    EXPECT_FALSE(supplier_header(requests_to("/api/search").back(), "Authorization"));
}

// Two kinds of failure are told apart: a status such as 500 or 302 is a refusal that quotes the
// code, while a 200 with an unusable body is an unreadable answer. Both are reported as
// unavailable and name the provider. The 300 nested brackets are well formed JSON, so that case is
// about depth and not syntax.
TEST_F(Supplier, SearchFailuresNameTheProvider) {
    struct Case {
        const char* name;
        FakeResponse answer;
        std::string message;
    } cases[] = {
        {"server error", {"application/json", "{}", 500}, "The imagery provider \"Sup\" refused the request (code 500). Try again later."},
        {"redirect", {"text/plain", "", 302}, "The imagery provider \"Sup\" refused the request (code 302). Try again later."},
        {"not json", {"text/plain", "not json", 200}, "The imagery provider \"Sup\" gave an answer we could not read. Try again later."},
        {"no scenes", supplier_json(Json::object()), "The imagery provider \"Sup\" gave an answer we could not read. Try again later."},
        {"scenes not a list", supplier_json({{"scenes", {{"a", 1}}}}), "The imagery provider \"Sup\" gave an answer we could not read. Try again later."},
        {"too deep", {"application/json", std::string(300, '[') + std::string(300, ']'), 200}, "The imagery provider \"Sup\" gave an answer we could not read. Try again later."},
    };
    for (const auto& c : cases) {
        // Replaces the answer for the same path, so each round sees its own case.
        script->set("/api/search", c.answer);
        auto found = search();
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().kind, ErrorKind::unavailable) << c.name;
        EXPECT_EQ(found.error().message, c.message) << c.name;
    }
    // An empty list is a valid answer meaning nothing was found, in contrast to the missing list
    // in the table above.
    script->json("/api/search", Json{{"scenes", Json::array()}});
    auto empty = search();
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)["scenes"].empty());

    // No network use without an address; a closed port does not answer.
    Document bare;
    // This document is never stored. provider_request works from the data it is handed, so the
    // test can give it an address that is empty.
    bare.data = {{"name", "Sup"}, {"base_url", ""}};
    // Counted before the call, so the comparison below shows that the refusal came without a
    // request to the peer.
    const std::size_t before = recorded_requests(peer).size();
    auto refused = provider_request(bare, "POST", "search", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This provider has no web address.");
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(recorded_requests(peer).size(), before);
    Document gone;
    // Port 1 on loopback is expected to have no listener, so the connection fails and there is no
    // status code to quote. That gives the "did not answer" text instead of "refused the request".
    gone.data = {{"name", "Sup"}, {"base_url", "http://127.0.0.1:1/api"}};
    auto silent = provider_request(gone, "GET", "order/x", std::nullopt);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "The imagery provider \"Sup\" did not answer. Try again later.");
}

// Follows one order from search to delivery. The supplier's answers are rescripted between the
// steps, and the order moves on when "refresh" asks for its status.
TEST_F(Supplier, OrdersAreSentRefreshedAndDelivered) {
    grant(k.admin, 10000);
    script->json("/api/search", scenes_answer(3));
    auto found = search();
    ASSERT_TRUE(found);
    // Scenes are handed to the purchase just as the search returned them, two of the three found.
    Json chosen = Json::array({(*found)["scenes"][0], (*found)["scenes"][1]});
    // The space and the slash in this id matter later, when it has to be placed inside the status
    // address.
    script->json("/api/order", {{"order_id", "A 1/2"}});
    auto bought = execute_command(k.admin, "acquire.buy",
                                  {{"name", "S"}, {"geometry", area_p()}, {"scenes", chosen}, {"provider", sup.id},
                                   {"product", "optical"}});
    ASSERT_TRUE(bought) << bought.error().message;
    const std::string id = (*bought)["id"];
    EXPECT_EQ((*bought)["status"], "placed");
    EXPECT_EQ((*bought)["provider_order_id"], "A 1/2");
    EXPECT_EQ((*bought)["message"], "Sent to the imagery provider.");
    // Placing an order with an http supplier leaves no job behind for it.
    EXPECT_TRUE(jobs_of(k, id).empty());
    auto placed_requests = requests_to("/api/order");
    ASSERT_EQ(placed_requests.size(), 1u);
    EXPECT_EQ(supplier_header(placed_requests[0], "Authorization"), "Bearer k");
    // The supplier gets scene ids and not whole scenes. The reference key is present with null,
    // because the purchase gave none.
    EXPECT_EQ(Json::parse(placed_requests[0].body),
              (Json{{"aoi", area_p()}, {"product", "optical"}, {"reference", nullptr}, {"scene_ids", {"sup-1", "sup-2"}}}));

    // The id "A 1/2" is encoded into one path segment: the space becomes "+" and the slash "%2F".
    // A bare slash would split the id in two and ask for another path.
    const std::string status_path = "/api/order/A+1%2F2";
    // Longer than the 500 characters that are kept, so the check below sees the supplier's text
    // cut and not refused.
    const std::string long_message(800, 'm');
    script->json(status_path, {{"status", "processing"}, {"message", long_message}});
    auto first = act(k.admin, id, "refresh");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["status"], "processing");
    EXPECT_EQ((*first)["message"], std::string(500, 'm'));
    // The second refresh gets the same answer. The supplier is asked again, which makes two
    // requests, but the order is not written, so its update time stays the same.
    const std::string updated = stored(k, "orders", id).updated_at;
    ASSERT_TRUE(act(k.admin, id, "refresh"));
    EXPECT_EQ(stored(k, "orders", id).updated_at, updated);
    EXPECT_EQ(requests_to(status_path).size(), 2u);
    EXPECT_EQ(requests_to(status_path)[0].method, "GET");

    script->set("/api/files/s1.tif", {"image/tiff", "II*\0picture", 200});
    // Nothing is scripted for missing.tif, so that download fails. The order still counts as
    // delivered, and the message tells how many files are absent.
    script->json(status_path, {{"status", "delivered"},
                               {"scenes",
                                {{{"id", "sup-1"}, {"download_url", peer.base + "/api/files/s1.tif"}},
                                 {{"id", "sup-2"}, {"download_url", peer.base + "/api/files/missing.tif"}}}}});
    auto delivered = act(k.admin, id, "refresh");
    ASSERT_TRUE(delivered) << delivered.error().message;
    EXPECT_EQ((*delivered)["status"], "delivered");
    EXPECT_EQ((*delivered)["message"],
              "Delivered 2 scene(s). 1 file(s) could not be downloaded; only the footprints are shown.");
    auto features = features_of(k, (*delivered)["delivered_source"]);
    ASSERT_EQ(features.size(), 2u);
    // The feature's "file" property holds the id of the stored file. For the scene whose download
    // failed it is null, while the footprint is still there.
    const Document file = stored(k, "files", features[0].data["properties"]["file"]);
    EXPECT_EQ(file.data["name"], "s1.tif");
    EXPECT_EQ(file.data["mime"], "image/tiff");
    EXPECT_EQ(file.data["origin"], "acquisition");
    EXPECT_TRUE(features[1].data["properties"]["file"].is_null());
    // Each file is fetched once, and without the provider's key, even though the files here sit on
    // the same host as the supplier's interface.
    for (const auto& path : {"/api/files/s1.tif", "/api/files/missing.tif"}) {
        auto got = requests_to(path);
        ASSERT_EQ(got.size(), 1u) << path;
        EXPECT_FALSE(supplier_header(got[0], "Authorization")) << path;
    }
}

// Covers three outcomes of a placed order: a placement that fails, a supplier that reports
// failure, and a cancel. The ledger or the balance is used to see that credits come back where
// they should.
TEST_F(Supplier, FailuresGiveTheCreditsBack) {
    grant(k.admin, 10000);
    script->json("/api/search", scenes_answer(2));
    auto found = search();
    ASSERT_TRUE(found);
    const std::vector<Json> scenes = (*found)["scenes"];

    // A placement whose answer cannot be read: refunded and back to draft.
    script->json("/api/order", Json::object());
    Document draft = draft_order(k.admin, "Unread", scenes, sup.id);
    auto placed = act(k.admin, draft.id, "place");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(placed.error().message, "The imagery provider gave an answer we could not read. Try again later.");
    EXPECT_EQ(stored(k, "orders", draft.id).data["status"], "draft");
    auto entries = ledger_of(k, draft.id);
    // The charge is booked before the supplier is asked, so a failed placement leaves two entries,
    // the debit and then a refund of the same size with the opposite sign.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data["reason"], "Imagery order Unread could not be placed");
    EXPECT_EQ(entries[1].data["delta"].get<double>(), -entries[0].data["delta"].get<double>());

    // The supplier reports failure: refunded, told, final.
    script->json("/api/order", {{"order_id", "B-7"}});
    Document order = draft_order(k.admin, "Lost", scenes, sup.id);
    auto sent = act(k.admin, order.id, "place");
    ASSERT_TRUE(sent) << sent.error().message;
    // Read after the charge, so the refund has to raise it by exactly the charged amount.
    const double before = balance(k.admin);
    // The supplier gives no reason here, so the default text expected below is used in both the
    // order and the notice.
    script->json("/api/order/B-7", {{"status", "failed"}});
    auto failed = act(k.admin, order.id, "refresh");
    ASSERT_TRUE(failed) << failed.error().message;
    EXPECT_EQ((*failed)["status"], "failed");
    EXPECT_EQ((*failed)["message"], "The provider could not supply the imagery.");
    EXPECT_NEAR(balance(k.admin), before + (*sent)["charged_credits"].get<double>(), 1e-9);
    EXPECT_EQ(ledger_of(k, order.id).back().data["reason"], "Imagery order failed");
    // Without this flag the test would pass when no notice was sent, because the checks in the
    // loop would not run.
    bool told = false;
    for (const auto& n : notices_of(k, *k.admin.actor.user_id))
        if (n.data["link"] == "#/orders/" + order.id) {
            told = true;
            EXPECT_EQ(n.data["level"], "error");
            EXPECT_EQ(n.data["title"], "Imagery order failed");
            EXPECT_EQ(n.data["body"],
                      "Order Lost could not be delivered. The provider could not supply the imagery. Your credits "
                      "were returned.");
        }
    EXPECT_TRUE(told);

    // An unknown status word is unreadable and changes nothing.
    script->json("/api/order", {{"order_id", "C-1"}});
    Document odd = draft_order(k.admin, "Odd", scenes, sup.id);
    ASSERT_TRUE(act(k.admin, odd.id, "place"));
    // Three answers without a usable status: an unknown word, no status at all, and a number in
    // place of text.
    for (const Json& answer : {Json{{"status", "shipped"}}, Json::object(), Json{{"status", 3}}}) {
        script->json("/api/order/C-1", answer);
        auto refreshed = act(k.admin, odd.id, "refresh");
        ASSERT_FALSE(refreshed) << answer.dump();
        EXPECT_EQ(refreshed.error().message, "The imagery provider gave an answer we could not read. Try again later.");
    }
    EXPECT_EQ(stored(k, "orders", odd.id).data["status"], "placed");
    // Cancelling an http order refunds it; the supplier is not asked.
    const std::size_t asked = recorded_requests(peer).size();
    ASSERT_TRUE(act(k.admin, odd.id, "cancel"));
    EXPECT_EQ(recorded_requests(peer).size(), asked);
}

// The stored name is the last path segment without the query, so "/files/scene%201.tif?x=1"
// becomes "scene%201.tif" with its percent code left in place. A path that ends in a slash has no
// last segment and takes the fallback name.
TEST_F(Supplier, DeliveredFilesAreNamedByTheirAddress) {
    script->set("/files/", {"application/octet-stream", "abc", 200});
    script->set("/files/scene%201.tif", {"image/tiff", "II*\0", 200});
    script->set("/files/scene%201.tif?x=1", {"image/tiff", "II*\0", 200});
    script->set("/files/broken", {"text/plain", "", 500});
    struct Case {
        std::string path, name, mime;
    } cases[] = {{"/files/", "fallback", "application/octet-stream"},
                 {"/files/scene%201.tif", "scene%201.tif", "image/tiff"},
                 {"/files/scene%201.tif?x=1", "scene%201.tif", "image/tiff"}};
    for (const auto& c : cases) {
        auto stored_file = remote_download(k.admin, peer.base + c.path, "fallback");
        ASSERT_TRUE(stored_file) << c.path << ": " << stored_file.error().message;
        EXPECT_EQ(stored_file->data["name"], c.name) << c.path;
        // The type is the one the peer sent, not one guessed from the name.
        EXPECT_EQ(stored_file->data["mime"], c.mime) << c.path;
        EXPECT_EQ(stored_file->data["origin"], "acquisition") << c.path;
    }
    auto broken = remote_download(k.admin, peer.base + "/files/broken", "x");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "A delivered file could not be downloaded.");

    // Comes last because the peer itself is on loopback. With the override off, the address that
    // worked in the first case is refused as forbidden.
    set_private_urls_override(false);
    auto inside = remote_download(k.admin, peer.base + "/files/", "x");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(inside.error().message, "that address points inside a private network, which is not allowed");
}

}  // namespace
}  // namespace vuo
