// The four table models through the real program: trained by their jobs on `vuo serve`, stored as read back
// with sqlite3, tried with the sandbox, and refused when stored data was damaged or a table no stored model
// could hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "kernel/json.h"
#include "tests/surfaces/cli/binary_support.h"
#include "tests/surfaces/http/http_client.h"
#include "tests/surfaces/http/server_fixture.h"

namespace vuo {
namespace {

using testing::BinaryFolder;

// Both texts are compared whole further down, so a change of wording in the server has to be made
// here as well.
constexpr const char* kDamaged = "the saved model data is damaged or belongs to a different kind of model";
constexpr const char* kTooLarge = "these numbers are too large to learn from. Scale the input columns down and try again";

// Numbers equal within 1e-12 wherever they stand; everything else equal.
void expect_near_json(const Json& actual, const Json& expected, const std::string& where) {
    // Comes first so that a whole number and a float can match: an expected 3 passes against a
    // stored 3.0. Number against null or text falls through to the last branch and fails there.
    if (expected.is_number() && actual.is_number()) {
        // The tolerance is absolute and does not grow with the value, which suits the small
        // numbers compared in these tests.
        EXPECT_NEAR(actual.get<double>(), expected.get<double>(), 1e-12) << where;
    } else if (expected.is_array() && actual.is_array() && actual.size() == expected.size()) {
        // Elements are compared by position, so the order of centroids, sizes or weights counts.
        for (std::size_t i = 0; i < expected.size(); ++i) expect_near_json(actual[i], expected[i], where);
    } else if (expected.is_object() && actual.is_object() && actual.size() == expected.size()) {
        // The sizes were found equal above, so finding each expected key also proves that the
        // actual object holds no extra one.
        for (const auto& item : expected.items()) {
            // ASSERT leaves only this call. It keeps a missing key from being looked up on the
            // next line, while comparisons further out carry on.
            ASSERT_TRUE(actual.contains(item.key())) << where << ": no " << item.key() << " in " << actual.dump();
            expect_near_json(actual[item.key()], item.value(), where);
        }
    } else {
        // Also reached by arrays or objects of different sizes and by values of different types.
        // These are unequal, so the check fails and prints both sides.
        EXPECT_EQ(actual, expected) << where;
    }
}

// A fresh data folder, the server running on it and an admin's token, shared by the helpers below.
// Members are destroyed in reverse order, so the server object goes before the folder it was built
// from.
struct TableModelsServer {
    BinaryFolder f;
    std::unique_ptr<testing::ServedFolder> s;
    std::string token;

    // The order matters: `init` has to prepare the folder before the server starts on it, and
    // signing in needs a server that is up. EXPECT is used because ASSERT returns from its
    // function, which a constructor does not allow; a failed step is therefore reported and the
    // next one still runs.
    TableModelsServer() {
        EXPECT_EQ(f.vuo("--data data init").exit, 0);
        // Held by pointer because it can only be built after `init` has run, later than the member
        // initialisers.
        s = std::make_unique<testing::ServedFolder>(f);
        EXPECT_TRUE(s->up()) << s->log();
        token = testing::sign_in(s->port(), testing::kBinaryAdminEmail, testing::kBinaryAdminPassword);
        EXPECT_FALSE(token.empty());
    }
    // Sends one request as the signed-in admin. A null body, as in the job polling below, is sent
    // as an empty string and not as the text `null`.
    testing::HttpResult call(const std::string& method, const std::string& path, const Json& body) const {
        return testing::http_call(s->port(), testing::HttpCall{method, path, testing::with_token(token),
                                                               body.is_null() ? "" : body.dump()});
    }
    // A source of Point features holding these properties, in order.
    std::string source(const std::string& name, const std::vector<Json>& rows) const {
        auto made = call("POST", "/api/v1/sources", Json{{"name", name}});
        EXPECT_EQ(made.status, 201) << made.body;
        const std::string id = Json::parse(made.body)["id"];
        Json features = Json::array();
        // The points only give each feature a valid geometry; the models learn from the
        // properties. Positions repeat after 100 rows: row 250 stands at 0.5, 1.0, just like row
        // 50.
        for (std::size_t i = 0; i < rows.size(); ++i)
            features.push_back({{"type", "Feature"},
                                {"geometry", {{"type", "Point"}, {"coordinates", {static_cast<double>(i % 100) * 0.01, 1.0}}}},
                                {"properties", rows[i]}});
        auto added = call("POST", "/api/v1/commands/sources.add_features", Json{{"source", id}, {"features", features}});
        EXPECT_EQ(added.status, 200) << added.body;
        return id;
    }
    std::string model(const Json& body) const {
        auto made = call("POST", "/api/v1/models", body);
        EXPECT_EQ(made.status, 201) << made.body;
        // On a refusal the status check above has already failed, and the empty id avoids reading
        // an `id` from an error answer.
        return made.status == 201 ? Json::parse(made.body)["id"].get<std::string>() : "";
    }
    // The train action's job followed to its end.
    Json train(const std::string& model, const Json& args) const {
        auto queued = call("POST", "/api/v1/models/" + model + "/actions/train", args);
        EXPECT_EQ(queued.status, 200) << queued.body;
        // Without a job there is nothing to poll. The caller's own check of `status` then fails on
        // the empty object.
        if (queued.status != 200) return Json::object();
        Json job = Json::parse(queued.body);
        // Waits at most 600 times 50 ms, about 30 seconds plus the requests themselves. The last
        // state read is returned even if the job has not ended, so callers check `status` before
        // using the result.
        for (int i = 0; i < 600 && job["status"] != "succeeded" && job["status"] != "failed"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            job = Json::parse(call("GET", "/api/v1/jobs/" + job["id"].get<std::string>(), nullptr).body);
        }
        return job;
    }
    // Reads one member straight from the database, past the API. `json_extract` gives a text
    // without its quotes, which would not parse; `json_quote` puts them back and leaves arrays and
    // objects as they are, so `status` and `artifact` can be read the same way.
    Json stored(const std::string& model, const std::string& path) const {
        const std::string text =
            f.sql("select json_quote(json_extract(data, '$." + path + "')) from docs where id = '" + model + "'");
        return Json::parse(text);
    }
    testing::HttpResult sandbox(const std::string& model, const Json& inputs) const {
        return call("POST", "/api/v1/commands/models.sandbox", Json{{"model", model}, {"inputs", inputs}});
    }
};

TEST(TableModelsBinaryTest, KmeansAndLinearLearnExactlyAndTheSandboxAnswers) {
    TableModelsServer t;
    // Two groups of the same shape, ten apart on both axes. The first group's centre is (0+0+1)/3
    // = 1/3 on each axis, the second's 10 more.
    const std::string six = t.source("Six", {{{"a", 0}, {"b", 0}}, {{"a", 0}, {"b", 1}}, {{"a", 1}, {"b", 0}},
                                             {{"a", 10}, {"b", 10}}, {{"a", 10}, {"b", 11}}, {{"a", 11}, {"b", 10}}});
    const std::string raw = t.model({{"name", "Raw groups"}, {"architecture", "kmeans"}, {"features", {"a", "b"}},
                                     {"params", {{"k", 2}, {"standardize", false}}}});
    Json job = t.train(raw, {{"source", six}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // Squared distances to the centre are 2/9, 5/9 and 5/9 in each group, 4/3 together, so the
    // inertia of both groups is 8/3 = 2.6667.
    expect_near_json(job["result"]["metrics"], Json::parse(R"({"inertia":2.666666666666667,"iterations":2,"sizes":[3,3]})"),
                     "k-means metrics");
    // With `standardize` off the scaler is still stored, with means 0 and deviations 1, which
    // leave the values unchanged.
    expect_near_json(t.stored(raw, "artifact"),
                     Json::parse(R"({"centroids":[[0.3333333333333333,0.3333333333333333],
                                     [10.333333333333334,10.333333333333334]],"columns":["a","b"],
                                     "scaler":{"means":[0.0,0.0],"stds":[1.0,1.0]}})"),
                     "k-means artifact");

    const std::string scaled = t.model({{"name", "Scaled groups"}, {"architecture", "kmeans"},
                                        {"features", {"a", "b"}}, {"params", {{"k", 2}, {"standardize", true}}}});
    job = t.train(scaled, {{"source", six}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["metrics"]["sizes"], Json::parse("[3,3]"));
    EXPECT_EQ(job["result"]["metrics"]["iterations"], 2);
    // The mean of each column over all six rows: (0+0+1+10+10+11)/6 = 5.3333.
    expect_near_json(t.stored(scaled, "artifact.scaler.means"), Json::parse("[5.333333333333333,5.333333333333333]"),
                     "standardised means");

    // A bad row gets its own error and a null cluster while the request still answers 200. The
    // good row lies at the square root of 1/9 + 1/9 = 0.4714 from centre 0.
    auto tried = t.sandbox(raw, Json::parse(R"([{"a":0,"b":0},{"a":"x","b":1}])"));
    ASSERT_EQ(tried.status, 200) << tried.body;
    expect_near_json(Json::parse(tried.body),
                     Json::parse(R"({"predictions":[{"cluster":0,"distance":0.4714045207910317},
                                     {"cluster":null,"error":"column `a` has text"}]})"),
                     "sandbox");

    std::vector<Json> line;
    // The points lie exactly on y = 2x + 1, so the fit has no error to show. The column `c` never
    // changes; only the model "With c" reads it.
    for (int x = 1; x <= 5; ++x) line.push_back({{"x", x}, {"y", 2 * x + 1}, {"c", 4}});
    const std::string pts = t.source("Line", line);
    const std::string linear = t.model({{"name", "Line"}, {"architecture", "linear"}, {"features", {"x"}}, {"target", "y"}});
    // With no rows held back the metrics come from the training rows, hence 5 for both counts and
    // `evaluated_on` as "training".
    job = t.train(linear, {{"source", pts}, {"validation_split", 0}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    expect_near_json(job["result"]["metrics"],
                     Json::parse(R"({"evaluated_on":"training","mae":0.0,"n_test":5,"n_train":5,"r2":1.0,"rmse":0.0})"),
                     "linear metrics");
    const Json artifact = t.stored(linear, "artifact");
    // Weights belong to the standardised column. x has mean 3 and variance (4+1+0+1+4)/5 = 2, so
    // the weight is 2 times the square root of 2 = 2.8284, and the intercept is the prediction at
    // the mean, 2*3 + 1 = 7.
    expect_near_json(artifact["intercept"], 7.0, "intercept");
    expect_near_json(artifact["weights"], Json::parse("[2.8284271247461903]"), "weights");
    expect_near_json(artifact["scaler"], Json::parse(R"({"means":[3.0],"stds":[1.4142135623730951]})"), "scaler");

    const std::string constant = t.model({{"name", "With c"}, {"architecture", "linear"}, {"features", {"x", "c"}},
                                          {"target", "y"}, {"params", {{"l2", 0.0}}}});
    // Once centred, `c` is zero in each row, so without a penalty any weight for it fits equally
    // well and there is no single solution.
    job = t.train(constant, {{"source", pts}, {"validation_split", 0}});
    ASSERT_EQ(job["status"], "failed") << job.dump();
    EXPECT_EQ(job["error"],
              "two of the columns carry the same information, or one column never changes. Remove the repeated "
              "column and try again.");
    // The run's own `l2` takes the place of the model's 0. The penalty makes the solution unique
    // and holds the weight of the constant column at exactly 0.
    job = t.train(constant, {{"source", pts}, {"validation_split", 0}, {"params", {{"l2", 1.0}}}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(t.stored(constant, "artifact.weights")[1], 0.0);

    // Stored data damaged behind the server's back is refused with one message, never read past.
    const std::string nearest = t.model({{"name", "Near"}, {"architecture", "nearest"}, {"features", {"a", "b"}},
                                         {"target", "a"}, {"params", {{"k", 1}}}});
    job = t.train(nearest, {{"source", six}, {"validation_split", 0}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    // Shows that the model answers before it is damaged, so the refusal below comes from the edit.
    // It also shows that the edited row is read again after an earlier use.
    EXPECT_EQ(t.sandbox(nearest, Json::parse(R"([{"a":0,"b":0}])")).status, 200);
    // Two different kinds of damage, both still valid JSON: a k-means model without centres and a
    // nearest model that would ask 0 neighbours.
    t.f.sql("update docs set data = json_set(data, '$.artifact.centroids', json('[]')) where id = '" + scaled + "'");
    t.f.sql("update docs set data = json_set(data, '$.artifact.k', 0) where id = '" + nearest + "'");
    for (const std::string& id : {scaled, nearest}) {
        auto refused = t.sandbox(id, Json::parse(R"([{"a":0,"b":0}])"));
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(testing::message_of(refused), kDamaged);
    }
}

TEST(TableModelsBinaryTest, TablesNoStoredModelCouldHoldAreRefused) {
    TableModelsServer t;
    std::vector<Json> wide_rows{{{"y", 1}}, {{"y", 2}}};
    const std::string wide_source = t.source("Wide", wide_rows);
    Json wide = Json::array();
    // One name more than the 200 allowed. The model itself is created with a single feature; the
    // long list arrives only with the train request.
    for (int i = 0; i < 201; ++i) wide.push_back("c" + std::to_string(i));
    const std::string line = t.model({{"name", "Wide"}, {"architecture", "linear"}, {"features", {"c0"}}, {"target", "y"}});
    // Counted before and after, so the test proves that the request was refused before any job was
    // queued.
    const std::string jobs_before = t.f.sql("select count(*) from docs where kind = 'jobs'");
    auto refused = t.call("POST", "/api/v1/models/" + line + "/actions/train",
                          Json{{"source", wide_source}, {"features", wide}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(testing::message_of(refused).find("more than 200 items"), std::string::npos) << refused.body;
    EXPECT_EQ(t.f.sql("select count(*) from docs where kind = 'jobs'"), jobs_before);

    // 1,001 distinct answers (and one repeat) are refused before fitting; 1,000 train.
    std::vector<Json> labelled;
    // Rows 1000 and 1001 are both named "n1000", so 1,002 rows hold 1,001 labels. The number in
    // the error below therefore has to count distinct labels, not rows.
    for (int i = 0; i < 1002; ++i) labelled.push_back({{"x", i}, {"name", "n" + std::to_string(std::min(i, 1000))}});
    const std::string many = t.source("Many", labelled);
    // Keeps "n0" to "n999", exactly the 1,000 labels allowed.
    labelled.resize(1000);
    const std::string enough = t.source("Enough", labelled);
    const std::string classes = t.model({{"name", "Names"}, {"architecture", "logistic"}, {"features", {"x"}},
                                         {"target", "name"}, {"params", {{"epochs", 1}}}});
    Json job = t.train(classes, {{"source", many}});
    ASSERT_EQ(job["status"], "failed") << job.dump();
    EXPECT_EQ(job["error"], "a logistic model tells at most 1000 labels apart, but the answers hold 1001. Choose an "
                            "answer column with fewer values");
    job = t.train(classes, {{"source", enough}});
    EXPECT_EQ(job["status"], "succeeded") << job.dump();

    // Squares past the largest float make a model that could not be read back: the training fails instead.
    std::vector<Json> huge;
    // Each value is a finite float, but its square, 1e400, is past the largest one, about 1.8e308.
    // The mean of `a` is 0, so the overflow comes from the spread and not from the mean.
    for (int i = 0; i < 10; ++i) huge.push_back({{"a", i % 2 == 0 ? 1e200 : -1e200}, {"y", i + 1}});
    const std::string huge_source = t.source("Huge", huge);
    // Both models need the spread of `a` to scale it, which is where the squares appear.
    const Json bodies[] = {
        {{"name", "Huge groups"}, {"architecture", "kmeans"}, {"features", {"a", "y"}},
         {"params", {{"k", 2}, {"standardize", true}}}},
        {{"name", "Huge line"}, {"architecture", "linear"}, {"features", {"a"}}, {"target", "y"}, {"params", {{"l2", 1.0}}}},
    };
    for (const Json& body : bodies) {
        const std::string id = t.model(body);
        job = t.train(id, {{"source", huge_source}});
        ASSERT_EQ(job["status"], "failed") << body["name"] << job.dump();
        EXPECT_EQ(job["error"], kTooLarge) << body["name"];
        // The model has to carry the same failure as the job, with the text kept under
        // `meta.error`.
        EXPECT_EQ(t.stored(id, "status"), "failed") << body["name"];
        EXPECT_EQ(t.stored(id, "meta.error"), kTooLarge) << body["name"];
    }
}

}  // namespace
}  // namespace vuo
