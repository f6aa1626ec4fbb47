// The model catalogue and models through the real `vuo` program on a local data folder.
#include <gtest/gtest.h>

#include "kernel/json.h"
#include "tests/support/process.h"
#include "tests/surfaces/cli/binary_support.h"

namespace vuo {
namespace {

using testing::BinaryFolder;
using testing::shell_quote;

// Runs the built program one command at a time and checks exit codes, the JSON it prints, its
// error texts and the rows left in the database. The steps share one data folder and build on each
// other: the linear model made early on is later sent to train and then switched off, and the
// source made midway serves two of the training refusals. Exit code 2 stands for a refused value
// or state, 3 for an operation the kind does not allow and 4 for a document that is not found, so
// scripts can tell them apart.
TEST(ModelsBinaryTest, CatalogueAndModelsOnTheCommandLine) {
    BinaryFolder f;
    ASSERT_EQ(f.vuo("--data data init").exit, 0);

    auto listed = f.local("--json list architectures");
    ASSERT_EQ(listed.exit, 0) << listed.err;
    Json page = Json::parse(listed.out);
    std::vector<std::string> names;
    for (const Json& item : page["items"]) names.push_back(item["name"]);
    // The names are expected in alphabetical order, and the checks by position below rest on it:
    // item 0 is `image_onnx` and item 1 is `kmeans`.
    EXPECT_EQ(names, (std::vector<std::string>{"image_onnx", "kmeans", "linear", "logistic", "model_file", "nearest",
                                               "pixel_classifier", "remote", "rules"}));
    EXPECT_EQ(page["items"][1]["title"], "Groups (k-means)");
    EXPECT_EQ(page["items"][1]["task"], "clustering");
    EXPECT_EQ(page["items"][1]["trainable"], true);
    EXPECT_EQ(page["items"][0]["title"], "ONNX model that reads pictures");
    EXPECT_EQ(f.sql("select count(*) from docs where kind='architectures'"), "9\n");
    // The newest write time is taken between two commands. If starting the program wrote the nine
    // built-in rows again, the time would move and the comparison after the second listing would
    // fail.
    const std::string written = f.sql("select max(updated_at) from docs where kind='architectures'");
    ASSERT_EQ(f.local("--json list architectures").exit, 0);
    EXPECT_EQ(f.sql("select max(updated_at) from docs where kind='architectures'"), written);

    auto architectures = f.local("describe architectures");
    ASSERT_EQ(architectures.exit, 0) << architectures.err;
    EXPECT_NE(architectures.out.find("Model architectures"), std::string::npos) << architectures.out;
    // The vectors are compared item by item, so a field that moves fails this as much as one that
    // is added or lost.
    EXPECT_EQ(testing::describe_section(architectures.out, "Fields:"),
              (std::vector<std::string>{"name", "title", "task", "description", "param_schema", "needs_target",
                                        "trainable", "builtin"}))
        << architectures.out;
    auto models = f.local("describe models");
    ASSERT_EQ(models.exit, 0) << models.err;
    EXPECT_EQ(testing::describe_section(models.out, "Fields:"),
              (std::vector<std::string>{"name", "description", "architecture", "task", "params", "features", "target",
                                        "remote_auth", "status", "state", "metrics", "artifact", "version", "trained_at",
                                        "trained_on", "sensitivity", "tags", "meta"}))
        << models.out;
    // The line break and two spaces tie the match to the start of a listed action, so the word
    // `train` elsewhere in the text does not count.
    EXPECT_NE(models.out.find("\n  train - Train"), std::string::npos) << models.out;
    EXPECT_LT(models.out.find("\n  infer - "), models.out.find("\n  validate - ")) << models.out;

    auto refused = f.local("--json create architectures --json " + shell_quote(R"({"name":"x"})"));
    EXPECT_EQ(refused.exit, 3);
    EXPECT_NE(refused.err.find("Error: Model architectures cannot be created this way"), std::string::npos) << refused.err;

    auto prices = f.local("--json create models --json " + shell_quote(R"({"name":"Prices","architecture":"linear"})"));
    ASSERT_EQ(prices.exit, 0) << prices.err;
    Json model = Json::parse(prices.out);
    EXPECT_EQ(model["params"].dump(), R"({"l2":0.0})");
    EXPECT_EQ(model["task"], "regression");
    const std::string id = model["id"];
    // SQLite tells a number with a decimal point from a whole one: a stored 0.0 gives `real`, a
    // stored 0 would give `integer`.
    EXPECT_EQ(f.sql("select json_type(data,'$.params.l2') from docs where id='" + id + "'"), "real\n");

    auto nope = f.local("--json create models --json " + shell_quote(R"({"name":"N","architecture":"nope"})"));
    EXPECT_EQ(nope.exit, 2);
    EXPECT_NE(nope.err.find("Error: there is no kind of model called `nope`. Look at the list of architectures"),
              std::string::npos)
        << nope.err;
    // 51 is the first whole number above the range of 2 to 50.
    auto bad = f.local("--json create models --json " + shell_quote(R"({"name":"K","architecture":"kmeans","params":{"k":51}})"));
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find("the setting `k` must be between 2 and 50"), std::string::npos) << bad.err;
    // Only `Prices` is there: the two refused creations left no row behind.
    EXPECT_EQ(f.sql("select count(*) from docs where kind='models'"), "1\n");

    auto source = f.local("--json create sources --json " + shell_quote(R"({"name":"S"})"));
    ASSERT_EQ(source.exit, 0) << source.err;
    const std::string sid = Json::parse(source.out)["id"];
    auto rules = f.local("--json create models --json " + shell_quote(R"({"name":"R","architecture":"rules"})"));
    ASSERT_EQ(rules.exit, 0) << rules.err;
    EXPECT_EQ(Json::parse(rules.out)["status"], "ready");
    const std::string rid = Json::parse(rules.out)["id"];
    // The source exists, so the refusal can only come from the kind of model.
    auto learns_nothing = f.local("--json action models " + rid + " train --set source=" + sid);
    EXPECT_EQ(learns_nothing.exit, 2);
    EXPECT_NE(learns_nothing.err.find("this kind of model learns nothing from data"), std::string::npos)
        << learns_nothing.err;
    auto unknown_source = f.local("--json action models " + id + " train --set source=no-such-source");
    EXPECT_EQ(unknown_source.exit, 4) << unknown_source.err;

    // Switching off comes after the unknown source check, which needs a model that may train. The
    // next command names a real source, so the state alone is what stops it.
    ASSERT_EQ(f.local("--json update models " + id + " --json " + shell_quote(R"({"state":"inactive"})")).exit, 0);
    auto off = f.local("--json action models " + id + " train --set source=" + sid);
    EXPECT_EQ(off.exit, 2);
    EXPECT_NE(off.err.find("This model is switched off. Switch it on (set its state to active) and try again."),
              std::string::npos)
        << off.err;
}

}  // namespace
}  // namespace vuo
