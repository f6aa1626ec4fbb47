// Rows scored by a model service the organisation hosts, against a loopback stand-in: chunks, the keys sent,
// the answers accepted, and the time limits that keep one silent service from holding a worker.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "kernel/net/outside_url.h"
#include "kernel/net/private_urls.h"
#include "kernel/testkit/fake_peer.h"
#include "kernel/validate/json_depth.h"
#include "modules/models/predictor.h"

namespace vuo {
namespace {

// Answers one {"n": i} per input, with the status given.
FakeResponder remote_echo(std::uint16_t status = 200) {
    // The status is captured by copy because the responder is called after this function has
    // returned.
    return [status](const RecordedRequest& request) {
        JsonFault fault;
        auto body = read_json_text(request.body, fault);
        Json outputs = Json::array();
        // A body that cannot be read, or one without `inputs`, leaves the list empty. The
        // numbering starts again at 0 in each request, which lets a test tell a row's place in its
        // chunk from its place in the whole list.
        if (body && body->contains("inputs"))
            for (std::size_t i = 0; i < (*body)["inputs"].size(); ++i) outputs.push_back({{"n", i}});
        return FakeResponse{"application/json", Json{{"outputs", outputs}}.dump(), status};
    };
}

FakeResponder remote_fixed(std::uint16_t status, std::string body) {
    return [status, body](const RecordedRequest&) { return FakeResponse{"application/json", body, status}; };
}

// Gives a null value when the body cannot be read. Its size is 0, so a size check in a test fails
// cleanly instead of throwing.
Json remote_inputs(const RecordedRequest& request) {
    JsonFault fault;
    auto body = read_json_text(request.body, fault);
    return body ? (*body)["inputs"] : Json();
}

// The name is compared exactly, upper and lower case included, and the first match wins. An absent
// header gives no value, which tests can tell apart from an empty one.
std::optional<std::string> remote_header(const RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return std::nullopt;
}

// `extra` becomes the top level of the document's data, where `remote_auth` and `features` belong
// beside `params`. As `params` is set last, it replaces an entry of that name in `extra`.
Document remote_model(const Json& params, const Json& extra = Json::object()) {
    Document doc;
    doc.id = "remote-1";
    doc.kind = "models";
    doc.data = extra;
    doc.data["params"] = params;
    return doc;
}

std::vector<Json> remote_rows(std::size_t n) {
    std::vector<Json> rows;
    for (std::size_t i = 0; i < n; ++i) rows.push_back({{"a", i}, {"b", "x"}});
    return rows;
}

// Errors from building the predictor and from scoring come back through the same result, so a test
// sees a single failure whichever step refused the model.
Result<std::vector<RowPrediction>> remote_score(const Document& model, const std::vector<Json>& rows,
                                                ScoreDeadline deadline = std::nullopt) {
    auto predictor = predictor_for_model("remote", model);
    if (!predictor) return predictor.error();
    return score_rows(*predictor, rows, deadline);
}

std::string remote_closed_port() {
    // The port stays 0 from the empty braces below, which asks the system for a free one.
    // `getsockname` then reads back the number chosen, and closing the socket leaves an address
    // where nothing listens.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is held in network byte order and has to be swapped before it is printed.
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/score";
}

TEST(RemoteServiceTest, SettingsAreReadWithTheirDefaultsAndBounds) {
    struct Case {
        const char* name;
        Json params;
        std::uint64_t batch;
        std::uint64_t timeout;
    };
    // A value of the wrong type or below zero gives the default, while a zero is raised to 1. The
    // timeout is capped, so 500 becomes 120, but a batch size of 100000 is kept as given. The url
    // "u" passes because reading the settings does not judge the address.
    const std::vector<Case> cases = {
        {"defaults", {{"url", "u"}}, 50, 30},
        {"zeros", {{"url", "u"}, {"batch_size", 0}, {"timeout_secs", 0}}, 1, 1},
        {"text and decimal count as missing", {{"url", "u"}, {"batch_size", "10"}, {"timeout_secs", 2.5}}, 50, 30},
        {"negative counts as missing", {{"url", "u"}, {"batch_size", -3}, {"timeout_secs", -1}}, 50, 30},
        {"large", {{"url", "u"}, {"batch_size", 100000}, {"timeout_secs", 500}}, 100000, 120},
    };
    for (const auto& c : cases) {
        auto config = remote_service_config(c.params, {}, std::nullopt);
        ASSERT_TRUE(config) << c.name;
        EXPECT_EQ(config->batch_size, c.batch) << c.name;
        EXPECT_EQ(config->timeout_secs, c.timeout) << c.name;
    }
    struct Key {
        std::optional<std::string> given;
        std::optional<std::string> sent;
    };
    // "Bearer " is put before a key unless it already starts with "Bearer " or "Basic ". The match
    // depends on case, so "bearer x" gets a second prefix. An empty key counts as no key and gives
    // no header value.
    for (const Key& k : std::vector<Key>{{"k", "Bearer k"}, {"Basic x", "Basic x"}, {"Bearer y", "Bearer y"},
                                         {"bearer x", "Bearer bearer x"}, {"", std::nullopt}, {std::nullopt, std::nullopt}}) {
        auto config = remote_service_config({{"url", "u"}}, {}, k.given);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->authorization, k.sent) << k.given.value_or("(none)");
    }
    // Entries that are not text are skipped, so the number 1 drops out and the order of the others
    // is kept.
    auto columns = remote_service_config({{"url", "u"}, {"input_columns", {"a", 1, "b"}}}, {}, std::nullopt);
    ASSERT_TRUE(columns);
    EXPECT_EQ(columns->columns, (std::vector<std::string>{"a", "b"}));
    // The features passed in win over `input_columns` when both are there.
    auto features = remote_service_config({{"url", "u"}, {"input_columns", {"a"}}}, {"z"}, std::nullopt);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->columns, (std::vector<std::string>{"z"}));
    for (const Json& params : {Json(), Json::object(), Json{{"url", 5}}}) {
        auto missing = remote_service_config(params, {}, std::nullopt);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message, "the model service address is missing");
    }
}

TEST(RemoteServiceTest, RowsGoInChunksWithTheColumnsAndKeyOfTheModel) {
    FakePeer peer = serve_fake_peer(remote_echo());
    const std::string url = peer.base + "/score";

    // 120 rows in batches of 50 make three requests of 50, 50 and 20 rows.
    auto scored = remote_score(remote_model({{"url", url}, {"batch_size", 50}}), remote_rows(120));
    ASSERT_TRUE(scored) << scored.error().message;
    ASSERT_EQ(scored->size(), 120u);
    // The answers come back in row order, each chunk's own numbering.
    EXPECT_EQ((*scored)[0].outputs, Json({{"n", 0}}));
    // Row 119 is the twentieth of the last chunk (119 - 100 = 19), so its answer is numbered 19
    // and not 119.
    EXPECT_EQ((*scored)[119].outputs, Json({{"n", 19}}));
    auto requests = recorded_requests(peer);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(remote_inputs(requests[0]).size(), 50u);
    EXPECT_EQ(remote_inputs(requests[1]).size(), 50u);
    EXPECT_EQ(remote_inputs(requests[2]).size(), 20u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/score");
    EXPECT_EQ(remote_header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(remote_header(requests[0], "User-Agent"), "vuo-zuzor/0.2.0");
    EXPECT_FALSE(remote_header(requests[0], "Authorization"));
    // Without columns every property of the row is sent.
    EXPECT_EQ(remote_inputs(requests[2])[0], Json({{"a", 100}, {"b", "x"}}));

    struct Batch {
        Json batch_size;
        std::size_t requests;
    };
    // A batch size of 0 is raised to 1 and gives one request per row. The text "10" is ignored in
    // favour of the default of 50, so all three rows fit in one request.
    for (const Batch& b : std::vector<Batch>{{0, 3}, {"10", 1}}) {
        // The peer keeps its requests for the whole test, so only the difference belongs to this
        // call.
        std::size_t before = recorded_requests(peer).size();
        auto again = remote_score(remote_model({{"url", url}, {"batch_size", b.batch_size}}), remote_rows(3));
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(recorded_requests(peer).size() - before, b.requests) << b.batch_size.dump();
    }

    // An empty `features` list does not override `input_columns`. The property `c` is not among
    // the columns and is left out, and the missing `b` is sent as null, so each row reaches the
    // service with the same keys.
    auto columns = remote_score(remote_model({{"url", url}, {"input_columns", {"a", "b"}}}, {{"features", Json::array()}}),
                                {Json{{"a", 1}, {"b", 2}, {"c", 3}}, Json{{"a", 4}}});
    ASSERT_TRUE(columns);
    EXPECT_EQ(remote_inputs(*last_recorded_request(peer)),
              Json::parse(R"([{"a":1,"b":2},{"a":4,"b":null}])"));

    struct Key {
        const char* stored;
        const char* sent;
    };
    for (const Key& k : std::vector<Key>{{"k", "Bearer k"}, {"Basic x", "Basic x"}, {"bearer x", "Bearer bearer x"}}) {
        auto keyed = remote_score(remote_model({{"url", url}}, {{"remote_auth", k.stored}}), remote_rows(1));
        ASSERT_TRUE(keyed) << keyed.error().message;
        EXPECT_EQ(remote_header(*last_recorded_request(peer), "Authorization"), k.sent);
    }

    // Taken before both calls below, so the one comparison at the end shows that neither the
    // refused key nor the empty list sent a request.
    const std::size_t before = recorded_requests(peer).size();
    // A line break inside a header value would start a new header of its own, so the key is
    // refused before anything is sent.
    auto broken = remote_score(remote_model({{"url", url}}, {{"remote_auth", "k\nX-Other: 1"}}), remote_rows(1));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::invalid);
    EXPECT_EQ(broken.error().message, "the access key for the model service has characters that cannot be sent");
    auto empty = remote_score(remote_model({{"url", url}}), {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(recorded_requests(peer).size(), before);
}

TEST(RemoteServiceTest, OnlyAnswersOfTheAgreedShapeAreAccepted) {
    struct Case {
        const char* name;
        FakeResponder responder;
        std::string error;  // empty: accepted
    };
    const std::string cannot_read = "the model service gave an answer this app cannot read";
    // Two rows are sent in each case, so two answers are needed. The status is judged before the
    // body: the echo with 500 carries well-formed answers and is still a refusal, as is 302. A 204
    // passes the status check and fails because there is nothing to read.
    const std::vector<Case> cases = {
        {"201 with a body", remote_echo(201), ""},
        {"500", remote_echo(500), "the model service refused the request"},
        {"302", remote_echo(302), "the model service refused the request"},
        {"204 without a body", remote_fixed(204, ""), cannot_read},
        {"one short", remote_fixed(200, R"({"outputs":[{"a":1}]})"), cannot_read},
        {"a number entry", remote_fixed(200, R"({"outputs":[{"a":1},2]})"), cannot_read},
        {"no outputs", remote_fixed(200, R"({"answers":[{},{}]})"), cannot_read},
        {"not JSON", remote_fixed(200, "{"), cannot_read},
    };
    for (const auto& c : cases) {
        FakePeer peer = serve_fake_peer(c.responder);
        auto scored = remote_score(remote_model({{"url", peer.base + "/s"}}), remote_rows(2));
        if (c.error.empty()) {
            ASSERT_TRUE(scored) << c.name << ": " << scored.error().message;
            EXPECT_EQ(scored->size(), 2u);
            continue;
        }
        ASSERT_FALSE(scored) << c.name;
        EXPECT_EQ(scored.error().kind, ErrorKind::unavailable) << c.name;
        EXPECT_EQ(scored.error().message, c.error) << c.name;
    }
    // Everything the first chunk answered is dropped with the failure of the second.
    FakePeer peer = serve_fake_peer([](const RecordedRequest& request) {
        // With a batch size of 1 the row whose `a` is 0 travels alone and is answered, and the
        // next one gets 503. The search text has no blank after the colon, so it relies on the
        // request being compact JSON.
        return request.body.find("\"a\":0") != std::string::npos
                   ? FakeResponse{"application/json", R"({"outputs":[{"ok":1}]})", 200}
                   : FakeResponse{"application/json", "{}", 503};
    });
    auto partly = remote_score(remote_model({{"url", peer.base}, {"batch_size", 1}}), remote_rows(2));
    ASSERT_FALSE(partly);
    EXPECT_EQ(partly.error().message, "the model service refused the request");

    // The address lies on this machine, so private addresses are allowed here to let the request
    // get as far as the closed port. A refused connection is reported with the same message as a
    // timeout.
    set_private_urls_override(true);
    auto closed = remote_score(remote_model({{"url", remote_closed_port()}}), remote_rows(1));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(closed.error().message, "the model service did not answer in time");
}

TEST(RemoteServiceTest, EveryRequestHasATimeLimit) {
    FakePeer slow = serve_fake_peer(sleeping_response(std::chrono::seconds(5), remote_echo()));
    const auto started = std::chrono::steady_clock::now();
    // A timeout of 0 is raised to 1 second, well short of the 5 seconds the peer sleeps. The limit
    // of 3 seconds below leaves room for a slow test machine and still proves that the full answer
    // was not awaited.
    auto scored = remote_score(remote_model({{"url", slow.base}, {"timeout_secs", 0}}), remote_rows(1));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(scored);
    EXPECT_EQ(scored.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(scored.error().message, "the model service did not answer in time");
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(RemoteServiceTest, ACallersDeadlineCutsTheRequestsShort) {
    FakePeer peer = serve_fake_peer(sleeping_response(std::chrono::seconds(1), remote_echo()));
    // Each answer takes 1 second and each row is its own request. The first finishes at about 1.0
    // s, the second is cut off at 1.5 s, and the third is not sent, hence two recorded requests.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    auto scored = remote_score(remote_model({{"url", peer.base}, {"batch_size", 1}}), remote_rows(3), deadline);
    ASSERT_FALSE(scored);
    EXPECT_EQ(scored.error().kind, ErrorKind::unavailable);
    // Differs from the message for a single request's timeout: when the caller's deadline is what
    // ran out, the advice is to send fewer examples.
    EXPECT_EQ(scored.error().message, "The model service did not answer in time. Try fewer examples at a time.");
    EXPECT_EQ(recorded_requests(peer).size(), 2u);

    // Once the deadline has passed nothing more is sent.
    const std::size_t before = recorded_requests(peer).size();
    auto late = remote_score(remote_model({{"url", peer.base}}), remote_rows(1),
                             std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "The model service did not answer in time. Try fewer examples at a time.");
    EXPECT_EQ(recorded_requests(peer).size(), before);
}

TEST(RemoteServiceTest, AKeyCrossesThePublicNetworkOnlyOverHttps) {
    // No name is looked up for real: example.org is a public address here.
    NameResolver before = set_name_resolver([](const std::string& host, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
        if (host != "example.org") return std::nullopt;
        return std::vector<IpAddress>{*parse_ip("93.184.216.34")};
    });
    auto refused = remote_score(remote_model({{"url", "http://example.org/score"}}, {{"remote_auth", "k"}}), remote_rows(1));
    set_name_resolver(before);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
    EXPECT_EQ(refused.error().message,
              "the access key for the model service is sent only over https. Use an https address for the service");

    // A service on this machine, which the administrator allowed, may take the key over http.
    FakePeer peer = serve_fake_peer(remote_echo());
    // Plain http again, but to this machine: the same key that was refused for a public address is
    // sent.
    auto local = remote_score(remote_model({{"url", peer.base}}, {{"remote_auth", "k"}}), remote_rows(1));
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(remote_header(*last_recorded_request(peer), "Authorization"), "Bearer k");
}

}  // namespace
}  // namespace vuo
