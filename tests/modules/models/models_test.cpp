// Models through the engine's generic operations: the hooks that bind a model to its kind and its checked
// settings, and the actions that queue its jobs.
#include <gtest/gtest.h>

#include "kernel/db/database.h"
#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "kernel/files/file_store.h"
#include "kernel/net/private_urls.h"
#include "kernel/registry/actions.h"
#include "kernel/testkit/testkit.h"
#include "modules/models/resources.h"

namespace vuo {
namespace {

// Loopback service addresses pass the outside-address check only while this lives.
struct ModelsPrivateUrls {
    // The setting lives outside this object, and the destructor puts it to false instead of to its
    // earlier value. Two of these must therefore not overlap: the end of one would switch loopback
    // off for the other.
    ModelsPrivateUrls() { set_private_urls_override(true); }
    ~ModelsPrivateUrls() { set_private_urls_override(false); }
};

// Adds a job kind whose work returns an empty object at once, so that start_model_job can be
// tested apart from real training. It declares the arguments `a` and `model` and asks for
// `models:write`. The last test passes this function to start_test_kit, which makes the kind known
// to that kit only.
void models_register_test_job(Registry& reg) {
    JobKind kind = new_job_kind("modeltest.work", "Work", [](JobContext&) -> Result<Json> { return Json::object(); });
    kind.args = {int_field("a"), text_field("model")};
    add_job_kind(reg, job_kind_permission(std::move(kind), "models:write"));
}

// Turns the name of a kind into its id, which is what a model stores. It throws because the ASSERT
// macros of GoogleTest work only in functions that return nothing; the exception still fails the
// test that called it.
std::string models_architecture_id(const EngineHandle& engine, const std::string& name) {
    auto found = find_docs_by_field(*engine, "architectures", "name", Json(name), 1);
    if (!found || found->empty()) throw std::runtime_error("no architecture " + name);
    return found->front().id;
}

// Counts rows of a kind in the database itself, past the engine's access rules, so the number
// covers every organisation in the kit. The tests compare counts from before and after a refusal
// to show that nothing was written.
std::int64_t models_count(const EngineHandle& engine, const std::string& kind) {
    auto rows = db_query_rows(*engine->db, "SELECT count(*) FROM docs WHERE kind = ?1", {kind});
    if (!rows) throw std::runtime_error(rows.error().message);
    return std::get<std::int64_t>(rows->at(0).at(0));
}

// Reads a model as it is stored, without a user's context. The service key test depends on this:
// it sees the plain `remote_auth` here, where doc_json shows a mask. The first check catches a
// failed read, the second a read that found no document.
Document models_stored(const EngineHandle& engine, const std::string& id) {
    auto doc = load_doc(*engine, "models", id);
    if (!doc || !*doc) throw std::runtime_error("no model " + id);
    return **doc;
}

// Makes a model that the test expects to be accepted, and throws with the engine's message if it
// is not. Tests of refusals call create_doc themselves, as they need the error.
Document models_make(const Context& ctx, const Json& body) {
    auto made = create_doc(ctx, "models", body);
    if (!made) throw std::runtime_error("create: " + made.error().message);
    return *made;
}

// Creates models of several kinds and looks at what the hooks stored, then runs a table of bodies
// that must be refused. After the table come the kinds whose settings point at something else: a
// file, a category and a service address.
TEST(ModelsResourceTest, CreateBindsTheKindAndStoresCheckedSettings) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);

    Document prices = models_make(admin, {{"name", "Prices"}, {"architecture", "linear"}});
    // The caller may give the name of a kind or its id, but the id is what gets stored. The
    // `nearest` model below is made from the id and binds just the same.
    EXPECT_EQ(prices.data["architecture"], models_architecture_id(kit.engine, "linear"));
    EXPECT_EQ(prices.data["task"], "regression");
    EXPECT_EQ(prices.data["params"].dump(), R"({"l2":0.0})");
    EXPECT_EQ(prices.data["status"], "draft");
    EXPECT_EQ(prices.data["state"], "active");
    EXPECT_EQ(prices.data["version"], 0);
    // The type is read in SQL because it shows the stored form: 0.0 must be kept as a float, not
    // shortened to a whole number.
    auto form = db_query_rows(*kit.engine->db, "SELECT json_type(data,'$.params.l2') FROM docs WHERE id = ?1", {prices.id});
    ASSERT_TRUE(form);
    EXPECT_EQ(std::get<std::string>(form->at(0).at(0)), "real");

    Document rules = models_make(admin, {{"name", "R"}, {"architecture", "rules"}});
    // A model by rules has nothing to learn, so it starts as `ready`, where the linear one starts
    // as `draft`.
    EXPECT_EQ(rules.data["status"], "ready");
    EXPECT_EQ(rules.data["params"].dump(), R"({"default":"other","rules":[]})");
    Document near = models_make(admin, {{"name", "Near"}, {"architecture", models_architecture_id(kit.engine, "nearest")}});
    EXPECT_EQ(near.data["params"].dump(), R"({"k":5})");
    EXPECT_EQ(near.data["task"], "classification");

    const std::int64_t before = models_count(kit.engine, "models");
    // A row with a null message checks only that the body is refused, not the wording.
    struct Refusal {
        const char* name;
        Json body;
        const char* message;
    };
    // An empty category id is not taken as a label left unmapped. It has its own message, apart
    // from the one for an id that is not found, which the row after it covers.
    const Json label_car_blank = {{"label_map", {{"car", ""}}}};
    const Refusal cases[] = {
        {"unknown kind", {{"name", "N"}, {"architecture", "nope"}},
         "there is no kind of model called `nope`. Look at the list of architectures"},
        {"kind no text", {{"name", "N"}, {"architecture", 5}}, nullptr},
        {"missing k", {{"name", "N"}, {"architecture", "kmeans"}}, "the setting `k` is required"},
        {"settings a list", {{"name", "N"}, {"architecture", "kmeans"}, {"params", {1}}},
         "the settings must be a set of names and values"},
        {"model file not stored", {{"name", "N"}, {"architecture", "model_file"}, {"params", {{"file", "x"}}}},
         "the model file was not found in this organization. Upload it first, then choose it"},
        {"pixel sizes crossed",
         {{"name", "N"}, {"architecture", "pixel_classifier"}, {"params", {{"min_gsd_m", 2}, {"max_gsd_m", 1}}}},
         "`min_gsd_m` is larger than `max_gsd_m`. The smallest pixel size must not be above the largest"},
        {"default outside",
         {{"name", "N"}, {"architecture", "pixel_classifier"}, {"params", {{"default_gsd_m", 0.5}, {"min_gsd_m", 1}}}},
         "`default_gsd_m` must lie between `min_gsd_m` and `max_gsd_m`"},
        {"blank category", {{"name", "N"}, {"architecture", "pixel_classifier"}, {"params", label_car_blank}},
         "the category for the label `car` must be a category id"},
        {"unknown category",
         {{"name", "N"}, {"architecture", "pixel_classifier"}, {"params", {{"label_map", {{"car", "no-such-id"}}}}}},
         "the category for the label `car` was not found, or you may not use it. Choose another category"},
        {"remote on a private network", {{"name", "N"}, {"architecture", "remote"}, {"params", {{"url", "http://127.0.0.1:9/x"}}}},
         "that address points inside a private network, which is not allowed"},
    };
    for (const Refusal& c : cases) {
        auto made = create_doc(admin, "models", c.body);
        ASSERT_FALSE(made) << c.name;
        if (c.message) {
            EXPECT_EQ(made.error().message, c.message) << c.name;
        }
    }
    // The count is compared once, after the whole table, so it shows that none of the refused
    // bodies left a row.
    EXPECT_EQ(models_count(kit.engine, "models"), before);

    // A stored file of the organisation and a readable category pass the checks by kind.
    auto file = store_file_bytes(admin, "m.onnx", "", "weights", "upload");
    ASSERT_TRUE(file) << file.error().message;
    // The stored bytes are just the word `weights`, so making the model does not depend on the
    // file being a real ONNX model. The format is filled in as `other` even though the file name
    // ends in .onnx.
    Document stored_file = models_make(admin, {{"name", "F"}, {"architecture", "model_file"}, {"params", {{"file", file->id}}}});
    EXPECT_EQ(stored_file.data["params"].dump(), R"({"file":")" + file->id + R"(","format":"other"})");
    EXPECT_EQ(stored_file.data["status"], "ready");
    // The same file id from another organisation gets the very message of an id that does not
    // exist, so the answer does not give away that the file is there.
    auto other_org = kit_org_context(kit, "Elsewhere");
    auto theirs = create_doc(other_org, "models", {{"name", "F"}, {"architecture", "model_file"}, {"params", {{"file", file->id}}}});
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().message, "the model file was not found in this organization. Upload it first, then choose it");

    auto vehicles = create_doc(admin, "categories", {{"name", "Vehicles"}, {"color", "#ff0000"}});
    ASSERT_TRUE(vehicles) << vehicles.error().message;
    // A default pixel size of 0.5 is accepted here because no smallest size is given. The table
    // refuses the same 0.5 beside a `min_gsd_m` of 1. The kind has to learn first, so the model
    // stays a draft.
    Document pixels = models_make(admin, {{"name", "P"}, {"architecture", "pixel_classifier"},
                                          {"params", {{"label_map", {{"car", vehicles->id}}}, {"default_gsd_m", 0.5}}}});
    EXPECT_EQ(pixels.data["status"], "draft");
    EXPECT_EQ(pixels.data["params"]["samples_per_class"], 5000);
    EXPECT_EQ(pixels.data["params"]["model_type"], "optical");

    // This has to come after the table, whose last row expects a loopback address to be refused.
    // From here to the end of the test such an address is accepted.
    ModelsPrivateUrls loopback;
    Document remote = models_make(admin, {{"name", "Svc"}, {"architecture", "remote"}, {"params", {{"url", "http://127.0.0.1:9/score"}}}});
    // Only `url` was given; the other three settings are filled in. The expected text lists the
    // keys in alphabetical order.
    EXPECT_EQ(remote.data["params"].dump(),
              R"({"batch_size":50,"input_columns":[],"timeout_secs":30,"url":"http://127.0.0.1:9/score"})");
    EXPECT_EQ(remote.data["task"], "any");
}

// Follows one linear model through updates: a change of kind, settings that are accepted, settings
// that are refused, and at the end the loss of its kind.
TEST(ModelsResourceTest, UpdatesKeepTheKindAndStoreOnlyCheckedSettings) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    const std::string linear_id = models_architecture_id(kit.engine, "linear");
    Document prices = models_make(admin, {{"name", "Prices"}, {"architecture", "linear"}});

    auto other_kind = update_doc(admin, "models", prices.id, {{"architecture", "kmeans"}});
    ASSERT_FALSE(other_kind);
    EXPECT_EQ(other_kind.error().kind, ErrorKind::invalid);
    EXPECT_EQ(other_kind.error().message, "the kind of a model cannot be changed. Make a new model instead");
    // Sending the present kind again is not a change, whether by name or by id. Both leave the id
    // in the document, so a client may send back a whole model it has read.
    for (const std::string& same : {std::string("linear"), linear_id}) {
        auto kept = update_doc(admin, "models", prices.id, {{"architecture", same}});
        ASSERT_TRUE(kept) << kept.error().message;
        EXPECT_EQ(kept->data["architecture"], linear_id);
    }

    // The change is stored as the hook left it: the integer 1 becomes the float 1.0.
    auto set = update_doc(admin, "models", prices.id, {{"params", {{"l2", 1}}}});
    ASSERT_TRUE(set) << set.error().message;
    auto form = db_query_rows(*kit.engine->db, "SELECT json_type(data,'$.params.l2') FROM docs WHERE id = ?1", {prices.id});
    ASSERT_TRUE(form);
    EXPECT_EQ(std::get<std::string>(form->at(0).at(0)), "real");
    EXPECT_EQ(models_stored(kit.engine, prices.id).data["params"].dump(), R"({"l2":1.0})");

    // A refused change leaves the stored document as it was.
    const Document before = models_stored(kit.engine, prices.id);
    // `l2` alone would pass, but one unknown name refuses the whole change, so settings are never
    // stored in part. The write time compared below shows that the row was not written at all, not
    // even with the same content.
    auto refused = update_doc(admin, "models", prices.id, {{"params", {{"l2", 1}, {"x", 2}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "`x` is not a setting of this kind of model. Its settings are: l2");
    const Document after = models_stored(kit.engine, prices.id);
    EXPECT_EQ(after.data.dump(), before.data.dump());
    EXPECT_EQ(after.updated_at, before.updated_at);

    // A kind removed from the database refuses every change, even of the name alone.
    ASSERT_TRUE(db_run_statement(*kit.engine->db, "DELETE FROM docs WHERE id = ?1", {linear_id}));
    // This step comes last because the row for `linear` is gone from this kit, and no later update
    // of the model could pass. The error is `not_found`, where a bad value gives `invalid`.
    auto orphan = update_doc(admin, "models", prices.id, {{"name", "P2"}});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind, ErrorKind::not_found);
    EXPECT_EQ(orphan.error().message, "the kind of this model no longer exists");
}

// A service key belongs to the address it was given for. Each row changes a fresh model that holds
// the key `k1`, then reads the stored key back without its mask. If the key stayed when only the
// address changed, the next call would hand it to another service.
TEST(ModelsResourceTest, ServiceKeyNeverFollowsTheModelToAnotherAddress) {
    TestKit kit = start_test_kit();
    Context admin = kit_admin_context(kit);
    // The models here use loopback addresses, both when made and when changed, so the override
    // must last for the whole test.
    ModelsPrivateUrls loopback;
    auto made_with_key = [&](const std::string& name) {
        return models_make(admin, {{"name", name}, {"architecture", "remote"}, {"remote_auth", "k1"},
                                   {"params", {{"url", "http://127.0.0.1:9/score"}}}});
    };
    // A missing field is read as a JSON null, which is how the table writes `no stored key`.
    auto stored_key = [&](const std::string& id) { return models_stored(kit.engine, id).data.value("remote_auth", Json()); };

    Document model = made_with_key("Svc");
    // The mask is checked twice: on the document that creation returns and on one read back later.
    EXPECT_EQ(doc_json(admin, "models", model)["remote_auth"], "********");
    auto shown = get_doc(admin, "models", model.id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(doc_json(admin, "models", *shown)["remote_auth"], "********");

    struct Change {
        const char* name;
        Json change;
        Json key_after;  // null: no stored key
    };
    // Repeating the same address keeps `k1`, so what counts is whether the address differs, not
    // whether `params` was sent. A new address keeps a key only when the same change brings one,
    // here `k2`.
    const Change cases[] = {
        {"description only", {{"description", "d"}}, "k1"},
        {"same address", {{"params", {{"url", "http://127.0.0.1:9/score"}}}}, "k1"},
        {"new address with a new key", {{"params", {{"url", "http://127.0.0.1:9/two"}}}, {"remote_auth", "k2"}}, "k2"},
        {"new address", {{"params", {{"url", "http://127.0.0.1:9/other"}}}}, nullptr},
    };
    for (const Change& c : cases) {
        // Each row gets its own model, so a key dropped or replaced by one row cannot affect the
        // next. The name also carries the row's name, which the query after the loop uses to find
        // the last one.
        Document fresh = made_with_key(std::string("Svc ") + c.name);
        auto changed = update_doc(admin, "models", fresh.id, c.change);
        ASSERT_TRUE(changed) << c.name << ": " << changed.error().message;
        EXPECT_EQ(stored_key(fresh.id), c.key_after) << c.name;
    }
    // stored_key cannot tell a removed field from one set to null. json_type can: it gives the
    // text `null` for a stored null and SQL NULL, held here as monostate, when the field is
    // absent. The key must be absent.
    auto gone = db_query_rows(*kit.engine->db, "SELECT json_type(data,'$.remote_auth') FROM docs WHERE json_extract(data,'$.name') = ?1",
                              {std::string("Svc new address")});
    ASSERT_TRUE(gone);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(gone->at(0).at(0)));

    // What training left is shown only by its size.
    ASSERT_TRUE(update_doc(kit_system_context(kit), "models", model.id, {{"artifact", {{"w", 1}}}}));
    auto trained = get_doc(admin, "models", model.id);
    ASSERT_TRUE(trained);
    // The artifact is written as the system and read as a user. `{"w":1}` is 7 characters long,
    // which gives the 7 bytes, and the content itself does not appear.
    EXPECT_EQ(doc_json(admin, "models", *trained)["artifact"], (Json{{"bytes", 7}, {"kept_on_server", true}}));
}

// Goes from requests that must queue nothing to the payload of jobs that are queued. No job is run
// here; the checks end at the queued document.
TEST(ModelsResourceTest, ActionsRefuseWhatCannotRunAndQueueOnePayload) {
    TestKit kit = start_test_kit(models_register_test_job);
    Context admin = kit_admin_context(kit);
    Document rules = models_make(admin, {{"name", "R"}, {"architecture", "rules"}});
    Document prices = models_make(admin, {{"name", "Prices"}, {"architecture", "linear"}});
    Document pixels = models_make(admin, {{"name", "P"}, {"architecture", "pixel_classifier"}});
    auto source = create_doc(admin, "sources", {{"name", "S"}});
    ASSERT_TRUE(source) << source.error().message;
    const Json on_source = {{"source", source->id}};

    struct Refusal {
        const char* name;
        std::string model;
        const char* action;
        Json args;
        ErrorKind kind;
        const char* message;
    };
    // The first row has two faults, a kind that does not learn and a source that does not exist.
    // It expects `invalid`, not `not_found`, so the kind must be checked before the source is
    // looked up.
    const Refusal cases[] = {
        {"learns nothing, source unread", rules.id, "train", {{"source", "no-such-source"}}, ErrorKind::invalid,
         "this kind of model learns nothing from data. It is ready to use as soon as its settings are saved"},
        {"unknown source", prices.id, "train", {{"source", "no-such-source"}}, ErrorKind::not_found, nullptr},
        {"unknown source to score", prices.id, "infer", {{"source", "no-such-source"}}, ErrorKind::not_found, nullptr},
        // A picture classifier learns from shapes over a picture: without one there is nothing to queue.
        {"pixel training without a picture", pixels.id, "train", on_source, ErrorKind::invalid,
         "choose the picture to learn from: `picture` is the id of a GeoTIFF file or a raster source"},
    };
    for (const Refusal& c : cases) {
        auto answer = run_action(admin, "models", c.model, c.action, c.args);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().message;
        if (c.message) {
            EXPECT_EQ(answer.error().message, c.message) << c.name;
        }
    }

    // The request that follows is complete and names a real source, so the state is the only
    // reason left to refuse. The model is switched on again afterwards because the last step
    // trains it.
    ASSERT_TRUE(update_doc(admin, "models", prices.id, {{"state", "inactive"}}));
    auto off = run_action(admin, "models", prices.id, "train", on_source);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message, "This model is switched off. Switch it on (set its state to active) and try again.");
    ASSERT_TRUE(update_doc(admin, "models", prices.id, {{"state", "active"}}));
    // This must stand before the first start_model_job call: it shows that neither the table nor
    // the switched-off model queued a job.
    EXPECT_EQ(models_count(kit.engine, "jobs"), 0);

    // One payload rule for every job a model starts: non-null arguments, and the model's own id.
    const Document model = models_stored(kit.engine, prices.id);
    const std::string model_updated = model.updated_at;
    // `b` is null and is left out, and `x` gives way to the model's own id, so the payload is `a`
    // with 1 and `model` with that id. A caller cannot point the job at another model through its
    // arguments.
    auto job = start_model_job(admin, "modeltest.work", "Train", model, {{"a", 1}, {"b", nullptr}, {"model", "x"}});
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ((*job)["kind"], "modeltest.work");
    EXPECT_EQ((*job)["title"], "Train Prices");
    EXPECT_EQ((*job)["payload"], (Json{{"a", 1}, {"model", prices.id}}));
    EXPECT_EQ((*job)["status"], "queued");
    // Queueing a job leaves the model's row alone, so its write time stays the same.
    EXPECT_EQ(models_stored(kit.engine, prices.id).updated_at, model_updated);

    // The name is erased from a copy in memory, not from the stored model. The title then falls
    // back to the word `model`, and null arguments still give a payload with the model's id.
    Document unnamed = model;
    unnamed.data.erase("name");
    auto titled = start_model_job(admin, "modeltest.work", "Run", unnamed, Json());
    ASSERT_TRUE(titled) << titled.error().message;
    EXPECT_EQ((*titled)["title"], "Run model");
    EXPECT_EQ((*titled)["payload"], (Json{{"model", prices.id}}));

    // Editing models is not starting their jobs.
    ASSERT_TRUE(create_doc(admin, "roles", {{"name", "modellers"}, {"perms", Json::array({"models:*", "sources:read"})}}));
    Context modeller = kit_user_context(kit, {"modellers"});
    const std::int64_t jobs = models_count(kit.engine, "jobs");
    // The role's `models:*` covers the `models:write` that the job kind asks for, yet the start is
    // refused because `jobs:write` is needed as well. The two jobs queued above are still there,
    // so the count is compared with one taken just before, not with zero.
    auto refused = start_model_job(modeller, "modeltest.work", "Train", model, {{"a", 1}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::forbidden);
    EXPECT_EQ(refused.error().message, "you are not allowed to do this (jobs:write)");
    EXPECT_EQ(models_count(kit.engine, "jobs"), jobs);

    // The same payload rule seen through the real action: the source from the arguments and the id
    // of the model.
    auto queued = run_action(admin, "models", prices.id, "train", on_source);
    ASSERT_TRUE(queued) << queued.error().message;
    EXPECT_EQ((*queued)["kind"], "model.train");
    EXPECT_EQ((*queued)["payload"], (Json{{"model", prices.id}, {"source", source->id}}));
}

}  // namespace
}  // namespace vuo
