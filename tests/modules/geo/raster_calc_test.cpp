// The raster calculator job on the kit's real engine: grids and pictures, names, matching, credits, cancel.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/engine/access.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/engine/list.h"
#include "kernel/engine/statements.h"
#include "kernel/files/file_store.h"
#include "kernel/jobs/queue.h"
#include "kernel/testkit/run_now.h"
#include "kernel/testkit/testkit.h"
#include "modules/geo/geotiff.h"
#include "modules/geo/geotiff_sample.h"
#include "modules/geo/raster.h"
#include "modules/geo/raster_inputs.h"
#include "modules/geo/raster_tiff.h"
#include "tests/modules/credits/credits_fixture.h"
#include "tests/support/geotiff_fixture.h"

using namespace vuo;
using namespace vuo::testing;

namespace {

// Runs raster calculator jobs from stored input files to the saved result, its registered source
// and the credit ledger. A test starts a kit, uploads inputs through a context of that kit, queues
// a formula with a map from names to file ids, runs the queue in the same process and reads the
// job back. Text grids come first and GeoTIFF pictures written by the fixture follow. The cancel
// and limit checks also call single steps directly, because a cancel has to arrive between
// claiming a job and running it.
const char* const kCalcNir =
    "ncols 4\nnrows 3\nxllcorner 10\nyllcorner 20\ncellsize 0.5\nNODATA_value -9999\n0.5 0.6 0.7 0.8\n0 0.2 -9999 "
    "0.4\n0.9 1 0.3 0.5\n";
const char* const kCalcRed =
    "NCOLS 4\nNROWS 3\nxllcenter 10.25\nyllcenter 20.25\ncellsize 0.5\nnodata_value -1\n0.25 0.2 0.1 0.4\n0 0.2 0.1 "
    "-1\n0.1 0 0.3 0.5\n";

// The raster sources kind arrives with the feature store; until then a stand-in with its fields.
void calc_register_sources(Registry& reg) {
    // Registering is skipped when the kind already exists, so the kit can start with or without
    // another module that provides it.
    if (reg.resource("sources")) return;
    add_resource(reg, resource_fields(new_resource("sources", "source", "Sources"),
                                      {required(text_field("name")), text_field("kind"), text_field("file"),
                                       text_field("format"), json_field("bbox"), text_field("status"),
                                       json_field("meta")}));
}

// Billing is off unless a test asks for it, so tests about results need not give credits first. A
// test that turns it on calls give_credits before its first job.
TestKit calc_kit(bool billing = false) {
    return start_test_kit(calc_register_sources, [billing](Config& c) {
        c.billing = billing;
        c.max_upload_mb = 2048;
    });
}

std::string calc_upload(const Context& ctx, const std::string& name, const std::string& bytes) {
    // A failed upload is reported with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The empty id then lets the calling test go on to its own checks.
    auto doc = store_file_bytes(ctx, name, "", bytes, "upload");
    EXPECT_TRUE(doc) << doc.error().message;
    return doc ? doc->id : "";
}

std::string calc_upload_path(const Context& ctx, const std::string& name, const std::string& path) {
    return calc_upload(ctx, name, read_file_bytes(path));
}

// Queues the job as `ctx`, runs it, and answers the job's data; a refused queueing answers {"queued": error}.
Json calc_job(const TestKit& kit, const Context& ctx, const Json& payload) {
    auto job = enqueue_job(ctx, "geo.raster_calc", "", payload, std::nullopt, false);
    if (!job) return Json{{"queued", job.error().message}};
    auto ran = run_jobs_now(kit);
    EXPECT_TRUE(ran) << ran.error().message;
    // The admin reads the job back whoever queued it, so a job of a user with a limited role can
    // be inspected in the same way.
    auto doc = get_doc(kit_admin_context(kit), "jobs", job->id);
    EXPECT_TRUE(doc);
    Json data = doc->data;
    // The id is added to the job's data so that a test can compare it with the "ref" of a ledger
    // row.
    data["id"] = job->id;
    return data;
}

// When the job has no error, the answer is its whole dump, so a failed comparison shows what
// happened instead. A refused queueing has no "error" key either; its text is under "queued".
std::string calc_error(const Json& job) { return job.value("error", std::string("(no error: ") + job.dump() + ")"); }

std::size_t calc_count(const TestKit& kit, const std::string& resource) {
    ListQuery q;
    q.limit = 10000;
    auto docs = list_docs(kit_admin_context(kit), resource, q);
    EXPECT_TRUE(docs) << docs.error().message;
    // The count is the list's total, not the number of documents in the returned page.
    return docs ? static_cast<std::size_t>(docs->total) : 0;
}

// The two strings are file ids in this kit's own store, so they mean nothing to another kit and
// travel together with it.
struct CalcGrids {
    TestKit kit;
    Context admin;
    std::string nir, red;
};

CalcGrids calc_grids(bool billing = false) {
    // The kit comes first because the admin context is made from it, and the uploads need that
    // context. The blank members are filled in that order below.
    CalcGrids g{calc_kit(billing), {}, {}, {}};
    g.admin = kit_admin_context(g.kit);
    g.nir = calc_upload(g.admin, "nir.asc", kCalcNir);
    g.red = calc_upload(g.admin, "red.asc", kCalcRed);
    return g;
}

Json calc_payload(const CalcGrids& g, const std::string& expression) {
    // No output name and no "register_source" are given, so the defaults apply: the result is
    // called "result" and is registered as a source.
    return Json{{"expression", expression}, {"inputs", {{"RED", g.red}, {"NIR", g.nir}}}};
}

}  // namespace

TEST(RasterCalcGridTest, NdviOfTwoGridsIsStoredAndRegistered) {
    CalcGrids g = calc_grids();
    Json job = calc_job(g.kit, g.admin, calc_payload(g, " (NIR - RED) / (NIR + RED) "));
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    EXPECT_EQ(r["cells"], 12);
    // Three cells of the middle row have no result: the first is 0 / 0, the third is no-data in
    // NIR and the fourth is no-data in RED. The second cell, 0.2 against 0.2, is a real 0 and
    // stays a value.
    EXPECT_EQ(r["nodata_cells"], 3);
    EXPECT_EQ(r["min"], 0);
    EXPECT_EQ(r["max"], 1);
    auto file = read_stored_file(g.admin, r["file"]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file.data["name"], "result.asc");
    EXPECT_EQ(file->file.data["mime"], "text/plain");
    EXPECT_EQ(file->file.data["origin"], "raster_calc");
    // The whole file is compared, so header order, number format and line breaks are all fixed
    // here. The result takes the lower-left corner and -9999 as its no-data value, also for the
    // cell that was -1 in RED. The second number is how 0.4 / 0.8 comes out in doubles, since 0.6
    // - 0.2 falls just short of 0.4.
    EXPECT_EQ(file->bytes,
              "ncols 4\nnrows 3\nxllcorner 10\nyllcorner 20\ncellsize 0.5\nNODATA_value -9999\n0.3333333333333333 "
              "0.49999999999999994 0.75 0.3333333333333333\n-9999 0 -9999 -9999\n0.8 1 0 0\n");
    auto source = get_doc(g.admin, "sources", r["source"]);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->data["name"], "result");
    EXPECT_EQ(source->data["kind"], "raster");
    EXPECT_EQ(source->data["file"], r["file"]);
    EXPECT_EQ(source->data["format"], "grid");
    // The box is the corner plus the size: 10 + 4 × 0.5 = 12 and 20 + 3 × 0.5 = 21.5.
    EXPECT_EQ(source->data["bbox"], Json::parse("[10,20,12,21.5]"));
    EXPECT_EQ(source->data["status"], "ready");
    // The formula is kept without the white space that surrounded it in the payload.
    EXPECT_EQ(source->data["meta"], Json::parse(R"j({"expression":"(NIR - RED) / (NIR + RED)","height":3,"width":4})j"));
}

TEST(RasterCalcGridTest, KindsOfResultsAndFormulaErrors) {
    CalcGrids g = calc_grids();
    struct Case {
        const char* expression;
        Json min, max, nodata;  // null min and max: none; an "error" text instead
        std::string error;       // exact, or a prefix ending in ": "
    };
    // Two whole numbers divide as whole numbers, so 1 / 2 is 0 and the first formula gives 0 in
    // its valid cells, while 0.5 keeps the fraction. Two cells lack data although NIR has one such
    // cell: a no-data cell in RED blanks the result even when the formula does not use RED. NIR /
    // 0 has no finite result and leaves all 12 cells empty, but 1 / 0 between whole numbers is an
    // error. A comparison gives a truth value and is refused as a result.
    const Case cases[] = {
        {"NIR * (1 / 2)", 0, 0, 2, ""},
        {"NIR * 0.5", 0, 0.5, 2, ""},
        {"if(NIR == 0.0, 1, 2)", 1, 2, 2, ""},
        {"NIR / 0", nullptr, nullptr, 12, ""},
        {"NIR > 0", {}, {}, {}, "the formula must give a number for every cell"},
        {"NIR == 0", {}, {}, {}, "the formula must give a number for every cell"},
        {"1 / 0", {}, {}, {}, "the formula could not be calculated: "},
        {"ndvi", {}, {}, {}, "the formula uses \"ndvi\", but no input has that name"},
        {"NIR = 1", {}, {}, {}, "the formula could not be calculated: "},
        {"(NIR", {}, {}, {}, "the formula could not be read: "},
        {"NIR /* x", {}, {}, {}, "the formula could not be read: "},
        {"-------------------------------------------------------------------------------------------------------"
         "-------------------------------------------------------------------------------------------------------"
         "-------------------------------------------------------------------------------------------------------NIR",
         {}, {}, {}, "the formula could not be read: it is nested more than 256 levels deep"},
    };
    // The cases share one kit, and each runs as a job of its own, so a failed formula must not
    // disturb the next one.
    for (const auto& c : cases) {
        Json job = calc_job(g.kit, g.admin, calc_payload(g, c.expression));
        if (c.error.empty()) {
            ASSERT_EQ(job["status"], "succeeded") << c.expression << ": " << job.dump();
            EXPECT_EQ(job["result"]["min"], c.min) << c.expression;
            EXPECT_EQ(job["result"]["max"], c.max) << c.expression;
            EXPECT_EQ(job["result"]["nodata_cells"], c.nodata) << c.expression;
        } else {
            ASSERT_EQ(job["status"], "failed") << c.expression;
            std::string e = calc_error(job);
            // An expected text that ends in a colon and a space is a prefix, because the parser's
            // or evaluator's own words follow it. Texts without that ending must match in full.
            if (c.error.substr(c.error.size() - 2) == ": ") {
                EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.expression << ": " << e;
            } else {
                EXPECT_EQ(e, c.error) << c.expression;
            }
        }
    }
}

TEST(RasterCalcGridTest, PayloadChecksAndNames) {
    CalcGrids g = calc_grids();
    auto with = [&](Json payload) { return calc_job(g.kit, g.admin, payload); };
    Json inputs = {{"RED", g.red}, {"NIR", g.nir}};
    // 500 characters pass, white space around them not counted; 501 fail before any input is opened.
    Json fits = with({{"expression", "  (NIR" + std::string(495, ' ') + ")\n"}, {"inputs", inputs}});
    EXPECT_EQ(fits["status"], "succeeded") << fits.dump();
    // Four characters, 496 spaces and a bracket make 501. The file id does not exist, so getting
    // the length message shows that the length was checked first.
    Json too_long = with({{"expression", "(NIR" + std::string(496, ' ') + ")"}, {"inputs", {{"NIR", "nope"}}}});
    EXPECT_EQ(calc_error(too_long), "the formula is too long (max 500 characters)");
    EXPECT_EQ(calc_error(with({{"expression", "NIR"}, {"inputs", Json::object()}})),
              "add at least one input, for example {\"NIR\": \"<file id>\"}");
    EXPECT_EQ(calc_error(with({{"expression", "NIR"}, {"inputs", {{"4b", "x"}}}})),
              "\"4b\" cannot be used as a name: use letters and digits, starting with a letter");
    EXPECT_EQ(calc_error(with({{"expression", "NIR"}, {"inputs", {{"NIR", ""}}}})), "input \"NIR\" needs a file id");
    // A blank formula or a missing "inputs" is refused when the job is queued, so the text stands
    // under "queued" and no job exists. The refusals above come from a job that ran and failed.
    EXPECT_EQ(with({{"expression", "   "}, {"inputs", inputs}})["queued"],
              "job geo.raster_calc: \"expression\": must not be empty");
    EXPECT_EQ(with({{"expression", "NIR"}})["queued"], "job geo.raster_calc: \"inputs\" is required");
    struct Named {
        Json output;
        std::string file, source;
    };
    // A blank name falls back to "result". Both kinds of slash become hyphens, so the name cannot
    // look like a path. An .asc ending is recognised in any case and not added twice, and the
    // source keeps the name without an added ending.
    const Named names[] = {{"   ", "result.asc", "result"},
                           {"a/b\\c", "a-b-c.asc", "a-b-c"},
                           {"out.ASC", "out.ASC", "out.ASC"},
                           {"out", "out.asc", "out"}};
    for (const auto& n : names) {
        Json job = with({{"expression", "NIR"}, {"inputs", inputs}, {"output_name", n.output}});
        ASSERT_EQ(job["status"], "succeeded") << job.dump();
        EXPECT_EQ(get_doc(g.admin, "files", job["result"]["file"])->data["name"], n.file);
        EXPECT_EQ(get_doc(g.admin, "sources", job["result"]["source"])->data["name"], n.source);
    }
    EXPECT_EQ(calc_error(with({{"expression", "NIR"}, {"inputs", inputs}, {"output_name", std::string(101, 'x')}})),
              "the output name is too long (max 100 characters)");
    // Without registering nothing needs "sources:write"; with it the owner is refused before any input opens.
    auto role = create_doc(g.admin, "roles", {{"name", "calc-no-sources"}, {"perms", {"*:read", "*:write", "!sources:write"}}});
    ASSERT_TRUE(role) << role.error().message;
    Context limited = kit_user_context(g.kit, {"calc-no-sources"});
    std::size_t sources = calc_count(g.kit, "sources");
    Json unregistered = calc_job(g.kit, limited, {{"expression", "NIR"}, {"inputs", inputs}, {"register_source", false}});
    ASSERT_EQ(unregistered["status"], "succeeded") << unregistered.dump();
    EXPECT_TRUE(unregistered["result"]["source"].is_null());
    EXPECT_EQ(calc_count(g.kit, "sources"), sources);
    // "register_source" is left out and counts as true, so the missing permission matters here.
    // The unknown file id would give a different message if inputs were opened first.
    Json refused = calc_job(g.kit, limited, {{"expression", "NIR"}, {"inputs", {{"NIR", "nope"}}}});
    EXPECT_EQ(calc_error(refused), "you are not allowed to do this (sources:write)");
}

TEST(RasterCalcGridTest, InputsMustMatch) {
    CalcGrids g = calc_grids();
    // NIR stays the same in these runs and a new RED is uploaded for each, so a refusal comes from
    // the RED text passed in.
    auto run = [&](const std::string& red_bytes, const std::string& expression = "NIR - RED") {
        std::string red = calc_upload(g.admin, "red2.asc", red_bytes);
        return calc_job(g.kit, g.admin, {{"expression", expression}, {"inputs", {{"RED", red}, {"NIR", g.nir}}}});
    };
    // The header and the data must change together: the row count goes from 3 to 4 and a fourth
    // line of values is added, so the file is valid by itself and fails on the comparison of
    // sizes.
    std::string rows4 = std::string(kCalcRed).replace(std::string(kCalcRed).find("NROWS 3"), 7, "NROWS 4") + "1 2 3 4\n";
    EXPECT_EQ(calc_error(run(rows4)), "the inputs must have the same size: NIR is 4 x 3 cells but RED is 4 x 4");
    const std::string corner = "ncols 4\nnrows 3\nxllcorner {}\nyllcorner 20\ncellsize 0.5\n1 1 1 1\n1 1 1 1\n1 1 1 1\n";
    auto at = [&](const char* x) {
        std::string s = corner;
        return s.replace(s.find("{}"), 2, x);
    };
    // Corners are compared with a small tolerance. An offset of 0.00000001 is refused and one of
    // 0.0000000001 passes, so the limit lies between them.
    EXPECT_EQ(calc_error(run(at("10.00000001"))), "the inputs must cover the same area, but NIR and RED do not");
    EXPECT_EQ(run(at("10.0000000001"))["status"], "succeeded");
    // The part after "#" names a band. An ASCII grid has a single band, which is called "value".
    Json band = calc_job(g.kit, g.admin, {{"expression", "NIR"}, {"inputs", {{"NIR", g.nir + "#b"}}}});
    EXPECT_EQ(calc_error(band), "the grid has no band named \"b\" (it has: value)");
    // 100 x 50 cells of 0.01 by 0.02 are calculated, then refused by the writer.
    std::string tall = "ncols 100\nnrows 50\nxllcorner 0\nyllcorner 0\ncellsize 0.01\n";
    for (int i = 0; i < 5000; ++i) tall += "1 ";
    // The JSON grid states its box and its size separately, so cells can be 1 / 100 wide and 1 /
    // 50 high. An ASCII header has one cellsize for both directions and cannot express that.
    std::string json_tall = "{\"format\":\"vuo-grid\",\"width\":100,\"height\":50,\"bbox\":[0,0,1,1],\"bands\":{\"v\":[";
    for (int i = 0; i < 5000; ++i) json_tall += i ? ",1" : "1";
    json_tall += "]}}";
    std::string a = calc_upload(g.admin, "tall.grid.json", json_tall);
    EXPECT_EQ(calc_error(calc_job(g.kit, g.admin, {{"expression", "A"}, {"inputs", {{"A", a}}}})),
              "the cells of these grids are not square, so the result cannot be saved as an ASCII grid");
}

TEST(RasterCalcGridTest, CreditsAreChargedAndGivenBack) {
    CalcGrids g = calc_grids(true);
    give_credits(g.kit, g.kit.org, 100);
    // The count is taken after the credits are given, so rows written by the gift do not disturb
    // the checks below.
    std::size_t before = ledger_docs(g.kit, g.kit.org).size();
    Json ok = calc_job(g.kit, g.admin, calc_payload(g, "NIR - RED"));
    ASSERT_EQ(ok["status"], "succeeded") << ok.dump();
    auto rows = ledger_docs(g.kit, g.kit.org);
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().data["kind"], "debit");
    EXPECT_EQ(rows.back().data["reason"], "Raster calculation");
    EXPECT_EQ(rows.back().data["ref"], ok["id"]);
    double after_debit = kit_balance(g.kit, g.kit.org);

    // The formula is read after the charge, so a formula that cannot be read leaves two rows: a
    // debit at before + 1 and a refund at before + 2. The row at index before belongs to the job
    // that succeeded.
    Json unreadable = calc_job(g.kit, g.admin, calc_payload(g, "(NIR"));
    ASSERT_EQ(unreadable["status"], "failed");
    rows = ledger_docs(g.kit, g.kit.org);
    ASSERT_EQ(rows.size(), before + 3);
    EXPECT_EQ(rows[before + 1].data["kind"], "debit");
    EXPECT_EQ(rows[before + 2].data["kind"], "refund");
    EXPECT_EQ(rows[before + 2].data["reason"], "Raster calculation did not finish");
    EXPECT_EQ(rows[before + 2].data["ref"], unreadable["id"]);
    // The refund has the same amount with the opposite sign, which brings the balance back to
    // where the first job left it.
    EXPECT_EQ(rows[before + 2].data["delta"].get<double>(), -rows[before + 1].data["delta"].get<double>());
    EXPECT_EQ(kit_balance(g.kit, g.kit.org), after_debit);

    // Refusals before the charge leave nothing.
    std::string big = calc_upload(g.admin, "big.asc", "ncols 4\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1\n"
                                                      "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n");
    // Four rows against three fail on the size check, and 501 characters fail on the length check.
    // Both come before the charge, so the ledger stays at before + 3.
    calc_job(g.kit, g.admin, {{"expression", "A + NIR"}, {"inputs", {{"A", big}, {"NIR", g.nir}}}});
    calc_job(g.kit, g.admin, {{"expression", std::string(501, '1')}, {"inputs", {{"NIR", g.nir}}}});
    EXPECT_EQ(ledger_docs(g.kit, g.kit.org).size(), before + 3);
}

TEST(RasterCalcGridTest, ProgressAndCancel) {
    CalcGrids g = calc_grids(true);
    give_credits(g.kit, g.kit.org, 100);
    // A million cells make the calculation pass several progress reports, which come 100,000 cells
    // apart.
    std::string big = "ncols 1000\nnrows 1000\nxllcorner 0\nyllcorner 0\ncellsize 0.001\n";
    for (int r = 0; r < 1000; ++r) {
        for (int c = 0; c < 1000; ++c) big += "0.5 ";
        big += '\n';
    }
    std::string a = calc_upload(g.admin, "big.asc", big);
    auto job = enqueue_job(g.admin, "geo.raster_calc", "", {{"expression", "A * 2"}, {"inputs", {{"A", a}}}},
                           std::nullopt, false);
    ASSERT_TRUE(job);
    // Claimed, as a worker would: a cancel of a running job is noticed at its next report.
    auto claimed = claim_next_job(*g.kit.engine->db, now_text());
    ASSERT_TRUE(claimed && *claimed);
    JobContext jc{g.admin, **claimed};
    std::vector<CalcInput> inputs = {{"A", a, std::nullopt}};
    // The inputs are read before the cancel is asked for, so the cancel meets the calculation
    // itself and not the reading.
    auto grids = read_calc_grids(g.admin, inputs);
    ASSERT_TRUE(grids);
    std::size_t files = calc_count(g.kit, "files");
    // Reports come every 100,000 cells from 0; a cancel asked for in between ends it at the next one.
    auto cancelled = cancel_job_now(*g.kit.engine, job->id);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    auto r = raster_calc_grids(jc, g.admin, inputs, *grids, "A * 2", "x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the job was cancelled");
    // The result is stored after the calculation, so a cancelled run adds no file.
    EXPECT_EQ(calc_count(g.kit, "files"), files);

    // Through the runner: a cancel noticed at a report refunds the charge.
    auto second = enqueue_job(g.admin, "geo.raster_calc", "", {{"expression", "A * 2"}, {"inputs", {{"A", a}}}},
                              std::nullopt, false);
    ASSERT_TRUE(second);
    // Ledger and balance are noted before the job runs. The charge and its refund then add two
    // rows and leave the balance as it was.
    std::size_t ledger = ledger_docs(g.kit, g.kit.org).size();
    double balance = kit_balance(g.kit, g.kit.org);
    auto running = claim_next_job(*g.kit.engine->db, now_text());
    ASSERT_TRUE(running && *running);
    ASSERT_TRUE(cancel_job_now(*g.kit.engine, second->id));
    JobContext run{g.admin, **running};
    // This call does the whole job, charge included. By the time it returns with the error, the
    // refund is already in the ledger.
    auto answer = run_raster_calc(run);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "the job was cancelled");
    EXPECT_EQ(ledger_docs(g.kit, g.kit.org).size(), ledger + 2);
    EXPECT_EQ(kit_balance(g.kit, g.kit.org), balance);

    // A job that runs reports its progress at cells 0, 100,000, ...: the last report is 900,000 of a million.
    Json done = calc_job(g.kit, g.admin, {{"expression", "A * 2"}, {"inputs", {{"A", a}}}});
    ASSERT_EQ(done["status"], "succeeded") << done.dump();
    EXPECT_EQ(done["result"]["max"], 1);
}

TEST(RasterCalcGridTest, InputsAreBoundedInNumberAndSize) {
    CalcGrids g = calc_grids(true);
    give_credits(g.kit, g.kit.org, 100);
    std::string small = "ncols 100\nnrows 100\nxllcorner 0\nyllcorner 0\ncellsize 0.01\n";
    for (int i = 0; i < 10000; ++i) small += "1 ";
    std::string a = calc_upload(g.admin, "small.asc", small);
    Json hundred = Json::object(), more = Json::object();
    // The first map stops at 100 names and the second gets all 101, so the two lie on either side
    // of the limit. They all point to the same file, because names are counted and not files.
    for (int i = 1; i <= 101; ++i) {
        (i <= 100 ? hundred : more)["A" + std::to_string(i)] = a;
        more["A" + std::to_string(i)] = a;
    }
    std::size_t ledger = ledger_docs(g.kit, g.kit.org).size();
    EXPECT_EQ(calc_error(calc_job(g.kit, g.admin, {{"expression", "A1"}, {"inputs", more}})),
              "a calculation takes at most 100 inputs");
    EXPECT_EQ(ledger_docs(g.kit, g.kit.org).size(), ledger);
    Json ok = calc_job(g.kit, g.admin, {{"expression", "A1"}, {"inputs", hundred}});
    EXPECT_EQ(ok["status"], "succeeded") << ok.dump();
    // Nine inputs of a 5000 x 5000 grid hold 225 million values together.
    std::string huge = "{\"format\":\"vuo-grid\",\"width\":5000,\"height\":5000,\"bbox\":[0,0,1,1],\"bands\":{\"v\":[";
    // The text has 25 million digits and the commas between them, just under 50 million
    // characters, plus a short head and tail. Reserving it at once avoids repeated copying while
    // it grows.
    huge.reserve(50'000'100);
    for (int i = 0; i < 25'000'000; ++i) huge += i ? ",0" : "0";
    huge += "]}}";
    std::string h = calc_upload(g.admin, "huge.grid.json", huge);
    // Clearing keeps the memory of the string, so it is also asked to shrink before the job reads
    // the stored copy.
    huge.clear();
    huge.shrink_to_fit();
    Json nine = Json::object();
    // One file under nine names counts nine times: 9 × 25 million is 225 million. Eight names
    // would come to exactly the limit of 200 million.
    for (int i = 1; i <= 9; ++i) nine["H" + std::to_string(i)] = h;
    // The count is taken again because the job with 100 inputs was charged in between.
    ledger = ledger_docs(g.kit, g.kit.org).size();
    EXPECT_EQ(calc_error(calc_job(g.kit, g.admin, {{"expression", "H1"}, {"inputs", nine}})),
              "the grids of this calculation are too big together (max 200 million values)");
    EXPECT_EQ(ledger_docs(g.kit, g.kit.org).size(), ledger);
}

TEST(RasterCalcGridTest, GridFilesPastOneGibibyteAreNotRead) {
    TestKit kit = calc_kit();
    Context admin = kit_admin_context(kit);
    std::string id = calc_upload(admin, "big.asc", "ncols 1\n");
    auto path = stored_file_path(admin, id);
    ASSERT_TRUE(path);
    // Setting the length to 1024 × 1024 × 1024 + 1 bytes puts the file one byte past the limit.
    // The added part is a hole that reads as zeros, so no gibibyte of data has to be written.
    ASSERT_EQ(::truncate(path->c_str(), 1'073'741'825), 0);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    auto g = read_grid(admin, id);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message, "the grid file is too big (max 1024 MB)");
    // Linux gives the peak memory in kilobytes, so the bound is 16 MB. Loading the file before
    // checking its size would go far beyond that.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

TEST(RasterInputsTest, FilesArePicturesByTheirHeader) {
    TestKit kit = calc_kit();
    Context admin = kit_admin_context(kit);
    const std::string csv = "a,b\n1,2\n";
    const std::string named_tiff = "This file is named like a TIFF picture but is not one. Check it and upload it again.";
    // The name ends in .TIF but the content is text, which is an error and not a quiet fall back
    // to a grid. The ending is matched in any case.
    auto scan = open_raster_input(admin, calc_upload(admin, "scan.TIF", csv));
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message, named_tiff);
    auto txt = open_raster_input(admin, calc_upload(admin, "scan.tif.txt", csv));
    ASSERT_TRUE(txt);
    // Success with an empty value means "not a picture", and the caller goes on to treat the file
    // as a grid. Only the last ending counts, so scan.tif.txt is not taken for a TIFF.
    EXPECT_FALSE(*txt);
    std::string pic_path = (kit.folder / "p.tif").string();
    write_geotiff(pic_path, FixtureSpec{});
    auto bin = open_raster_input(admin, calc_upload_path(admin, "x.bin", pic_path));
    ASSERT_TRUE(bin) << bin.error().message;
    // The header decides here: a real TIFF is opened as a picture although its name ends in .bin.
    EXPECT_TRUE(*bin);
    std::string gone = calc_upload(admin, "gone.tif", csv);
    // With the stored bytes gone there is no header to look at, and the name alone leads to the
    // same message.
    std::filesystem::remove(*stored_file_path(admin, gone));
    EXPECT_EQ(open_raster_input(admin, gone).error().message, named_tiff);

    auto parsed = parse_calc_inputs(Json{{"b", "f2"}, {"a", "f1#2"}});
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    // The inputs come out ordered by name, although "b" is written first. Messages that compare
    // two inputs rely on a fixed order.
    EXPECT_EQ((*parsed)[0].name, "a");
    EXPECT_EQ((*parsed)[0].file_id, "f1");
    EXPECT_EQ((*parsed)[0].band, "2");
    EXPECT_FALSE((*parsed)[1].band);
    struct Split {
        const char* value;
        const char* file;
        std::optional<std::string> band;
    };
    // The value is split at the first "#" and the rest belongs to the band, even another "#". A
    // "#" with nothing behind it gives an empty band text, which differs from having no band at
    // all.
    for (const Split& s : {Split{"f1#", "f1", ""}, Split{"#2", "", "2"}, Split{"f1#2#3", "f1", "2#3"}}) {
        auto one = parse_calc_inputs(Json{{"x1", s.value}});
        ASSERT_TRUE(one);
        EXPECT_EQ((*one)[0].file_id, s.file);
        EXPECT_EQ((*one)[0].band, s.band);
    }
    for (const char* name : {"x1", "NIR", "True"}) EXPECT_TRUE(parse_calc_inputs(Json{{name, "f"}})) << name;
    // A name starts with an ASCII letter and goes on with ASCII letters and digits. The word
    // "true" is refused because it has a meaning in formulas, while "True" passes, so case
    // matters.
    for (const char* name : {"1x", "_x", "a_b", "true", "\xC3\xA9"}) {
        auto bad = parse_calc_inputs(Json{{name, "f"}});
        ASSERT_FALSE(bad) << name;
        EXPECT_EQ(bad.error().message,
                  "\"" + std::string(name) + "\" cannot be used as a name: use letters and digits, starting with a letter");
    }
    EXPECT_EQ(parse_calc_inputs(Json{{"a", 5}}).error().message, "input \"a\" needs a file id");

    std::string p1 = calc_upload_path(admin, "a.tif", pic_path), p2 = calc_upload_path(admin, "b.tif", pic_path);
    std::string grid = calc_upload(admin, "g.asc", kCalcNir);
    std::vector<CalcInput> mixed = {{"A", p1, {}}, {"B", p2, {}}, {"C", grid, {}}};
    EXPECT_EQ(open_calc_pictures(admin, mixed).error().message,
              "GeoTIFF pictures and grid files cannot be mixed in one calculation. Use only pictures, or only grids.");
    // The unknown file is placed before the grid in the list. Its own error is reported instead of
    // the one about mixing.
    mixed.insert(mixed.begin() + 1, CalcInput{"D", "no-such-file", {}});
    EXPECT_EQ(open_calc_pictures(admin, mixed).error().kind, ErrorKind::not_found);
}

namespace {

// A picture of width × height in UTM 33 north (or another EPSG code) with values of its own.
std::string calc_picture(const TestKit& kit, const std::string& name, std::uint32_t width, std::uint32_t height,
                         std::uint16_t bits, std::uint16_t format, std::uint16_t epsg = 32633,
                         std::function<double(std::uint32_t, std::uint32_t, std::uint32_t)> value = {}) {
    FixtureSpec spec;
    spec.width = width;
    spec.height = height;
    spec.bits = bits;
    spec.format = format;
    // EPSG 4326 counts in degrees and needs geographic keys; the other codes used here are
    // projected and count in metres.
    spec.geo_keys = epsg == 4326 ? geo_keys_geographic(epsg) : geo_keys_projected(epsg);
    if (epsg == 4326) {
        // A pixel of 0.001 degrees replaces the fixture's own pixel size, which the projected
        // pictures keep. A tie point is six numbers: pixel column, row and depth, then the map x,
        // y and z of that pixel.
        spec.pixel_scale = {0.001, 0.001, 0};
        spec.tiepoints = {0, 0, 0, 10, 50, 0};
    } else if (epsg == 3857) {
        spec.tiepoints = {0, 0, 0, 1000000, 6000000, 0};
    } else {
        spec.tiepoints = {0, 0, 0, 500000, 5000000, 0};
    }
    // Without a function the fixture's own cell values stay in place, which is enough for tests
    // about size and position.
    if (value) spec.value = value;
    // The answer is a path in the kit's folder and not a file id. The caller uploads it under a
    // name of its own choice.
    std::string path = (kit.folder / (name + ".src")).string();
    write_geotiff(path, spec);
    return path;
}

}  // namespace

TEST(RasterCalcPictureTest, NdviOfTwoPicturesIsAFloatPictureWithItsSource) {
    TestKit kit = calc_kit();
    Context admin = kit_admin_context(kit);
    // NIR lies between 1 and 1000 and RED between 0.5 and 499.5, so their sum is at least 1.5. The
    // formula cannot divide by zero, which is why no cell without data is expected.
    auto nir_value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double((c * 7 + r * 3) % 1000 + 1); };
    auto red_value = [](std::uint32_t, std::uint32_t c, std::uint32_t r) { return double((c + r * 11) % 500) + 0.5; };
    // One input holds 16-bit whole numbers and the other 32-bit floats, so the calculation has to
    // bring different sample types together.
    std::string nir = calc_upload_path(admin, "nir.tif", calc_picture(kit, "nir", 1000, 800, 16, 1, 32633, nir_value));
    std::string red = calc_upload_path(admin, "red.tif", calc_picture(kit, "red", 1000, 800, 32, 3, 32633, red_value));
    Json job = calc_job(kit, admin,
                        {{"expression", "(NIR - RED) / (NIR + RED)"},
                         {"inputs", {{"NIR", nir}, {"RED", red}}},
                         {"output_name", "NDVI.TIF"}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    const Json& r = job["result"];
    EXPECT_EQ(r["cells"], 800000);
    EXPECT_EQ(r["nodata_cells"], 0);
    auto file = get_doc(admin, "files", r["file"]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->data["name"], "NDVI.TIF");
    EXPECT_EQ(file->data["mime"], "image/tiff");
    EXPECT_EQ(file->data["origin"], "raster_calc");
    auto path = stored_file_path(admin, r["file"]);
    auto out = open_picture(path->string());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)->sample_type, SampleType::f32);
    EXPECT_EQ((*out)->nodata, -9999);
    EXPECT_EQ((*out)->levels.size(), 1u);
    auto in = open_picture(stored_file_path(admin, nir)->string());
    ASSERT_TRUE(in);
    // The position is compared exactly, since the result must lie on the very same grid as its
    // input.
    for (int k = 0; k < 6; ++k) EXPECT_EQ((*out)->transform[k], (*in)->transform[k]);
    EXPECT_EQ((*out)->crs, CrsKind::utm_north);
    EXPECT_EQ((*out)->zone, 33);
    auto row = sample_window(*out, 0, 123, 124);
    ASSERT_TRUE(row);
    // At column 456 and row 123, NIR is 3561 mod 1000 + 1 = 562 and RED is 1809 mod 500 + 0.5 =
    // 309.5. That gives 252.5 / 871.5, about 0.29, rounded to a float as the file stores it.
    double a = nir_value(0, 456, 123), b = red_value(0, 456, 123);
    EXPECT_EQ((*row)[456], static_cast<float>((a - b) / (a + b)));
    auto source = get_doc(admin, "sources", r["source"]);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->data["format"], "geotiff");
    EXPECT_EQ(source->data["name"], "NDVI.TIF");
    const Json& meta = source->data["meta"];
    EXPECT_EQ(meta["bands"], 1);
    EXPECT_EQ(meta["crs"], "EPSG:32633");
    EXPECT_EQ(meta["data_type"], "f32");
    EXPECT_EQ(meta["width"], 1000);
    EXPECT_EQ(meta["height"], 800);
    EXPECT_EQ(meta["nodata"], -9999.0);
    EXPECT_EQ(meta["expression"], "(NIR - RED) / (NIR + RED)");
    EXPECT_TRUE(meta["pixel_size_m"].is_number() && meta["cell_size"].is_number());
    EXPECT_EQ(source->data["bbox"][0], (*in)->bounds[0]);

    // A name without an ending gets .tif, and .tiff is accepted as it stands.
    for (auto [given, stored] : {std::pair{"ndvi", "ndvi.tif"}, std::pair{"x.tiff", "x.tiff"}}) {
        Json named = calc_job(kit, admin, {{"expression", "NIR"}, {"inputs", {{"NIR", nir}}}, {"output_name", given}});
        ASSERT_EQ(named["status"], "succeeded") << named.dump();
        EXPECT_EQ(get_doc(admin, "files", named["result"]["file"])->data["name"], stored);
    }
}

TEST(RasterCalcPictureTest, PicturesMustLieOnOneGrid) {
    TestKit kit = calc_kit();
    Context admin = kit_admin_context(kit);
    auto up = [&](const char* name, std::uint32_t w, std::uint32_t h, std::uint16_t epsg) {
        return calc_upload_path(admin, std::string(name) + ".tif", calc_picture(kit, name, w, h, 8, 1, epsg));
    };
    auto run = [&](const std::string& a, const std::string& b) {
        return calc_error(calc_job(kit, admin, {{"expression", "A + B"}, {"inputs", {{"A", a}, {"B", b}}}}));
    };
    std::string base = up("base", 100, 80, 32633);
    EXPECT_EQ(run(base, up("taller", 100, 81, 32633)),
              "the inputs must have the same size: A is 100 x 80 cells but B is 100 x 81");
    const std::string area = "the inputs must cover the same area in the same coordinate system, but A and B do not";
    // The pictures have equal sizes and equal tie point numbers, so the coordinate system is what
    // tells them apart: first the zone, then north against south in the same zone.
    EXPECT_EQ(run(up("z32", 100, 80, 32632), base), area);
    EXPECT_EQ(run(up("z32n", 100, 80, 32632), up("z32s", 100, 80, 32732)), area);
    EXPECT_EQ(run(up("merc", 100, 80, 3857), up("geo", 100, 80, 4326)), area);
    Json band = calc_job(kit, admin, {{"expression", "A"}, {"inputs", {{"A", base + "#5"}}}});
    EXPECT_EQ(calc_error(band), "the picture has no band \"5\" (it has 1 band: 1)");
    // The size limit is checked on the first picture; the limit itself passes.
    auto too_big = open_picture(calc_picture(kit, "big", 5001, 5000, 8, 1));
    auto limit = open_picture(calc_picture(kit, "limit", 5000, 5000, 8, 1));
    ASSERT_TRUE(too_big && limit);
    // The file id can stay empty because the check works on pictures that are already open and
    // takes just the name for its messages.
    std::vector<CalcInput> one = {{"A", "", {}}};
    EXPECT_EQ(check_same_grid(one, {*too_big}).error().message,
              "the picture is too big for the calculator (max 25 million cells)");
    EXPECT_EQ(*check_same_grid(one, {*limit}), 25'000'000u);
    // Rows per strip: whole 256-row blocks for about 4 million cells (800 rows of 5000 make 3 blocks).
    EXPECT_EQ(calc_rows_per_strip(**limit, 1), 768u);
    // Eight inputs in place of one bring the strip down from three blocks to a single block of 256
    // rows.
    EXPECT_EQ(calc_rows_per_strip(**limit, 8), 256u);
}

namespace {

// Kilobytes of a "Vm..." line of /proc/self/status.
long calc_status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The text after the key starts with white space, which the number parser skips, and it
        // stops before the unit. If no line has the key the answer is -1.
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
    }
    return -1;
}

}  // namespace

TEST(RasterCalcPictureTest, ManyInputsOfAOneStripPictureStayWithinMemory) {
    TestKit kit = calc_kit();
    Context admin = kit_admin_context(kit);
    FixtureSpec spec;
    spec.width = spec.height = 5000;
    spec.bits = 16;
    spec.tiled = false;
    // All 5000 rows form one compressed strip, so reading any row means unpacking 5000 × 5000 × 2
    // bytes, or 50 MB. Eight inputs that each do so are the heavy case for memory.
    spec.rows_per_strip = 5000;
    spec.compression = 8;  // a compressed strip cannot be read in pieces
    std::string path = (kit.folder / "one-strip.src").string();
    write_geotiff(path, spec);
    std::string id = calc_upload_path(admin, "one.tif", path);
    // The upload made its own copy in the store, so the source file can go.
    std::filesystem::remove(path);
    Json inputs = Json::object();
    for (int i = 1; i <= 8; ++i) inputs["P" + std::to_string(i)] = id;
    auto picture = open_picture(stored_file_path(admin, id)->string());
    ASSERT_TRUE(picture);
    EXPECT_EQ(calc_rows_per_strip(**picture, 8), 838u);  // 33,554,432 / (8 × 5000)
    // The peak is measured from here: writing "5" to clear_refs resets it.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // The stream that wrote the reset is closed at the end of its block, so the reset is done
    // before this reading. The later peak is measured against this value, which leaves out memory
    // the process already held.
    long rss = calc_status_kb("VmRSS:");
    Json job = calc_job(kit, admin, {{"expression", "P1 + P2 + P3 + P4 + P5 + P6 + P7 + P8"}, {"inputs", inputs},
                                     {"register_source", false}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    EXPECT_EQ(job["result"]["cells"], 25'000'000);
    long peak = calc_status_kb("VmHWM:");
    // Both values are in kilobytes, so the job may add less than 1 GB at its peak.
    EXPECT_LT(peak - rss, 1024 * 1024) << "peak " << peak << " kB from " << rss << " kB";
}

TEST(RasterCalcPictureTest, WideResultsGetReducedLevels) {
    TestKit kit = calc_kit();
    Context admin = kit_admin_context(kit);
    std::string id = calc_upload_path(admin, "wide.tif", calc_picture(kit, "wide", 2049, 100, 8, 1));
    Json job = calc_job(kit, admin, {{"expression", "A * 0.5"}, {"inputs", {{"A", id}}}});
    ASSERT_EQ(job["status"], "succeeded") << job.dump();
    auto out = open_picture(stored_file_path(admin, job["result"]["file"])->string());
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_GE((*out)->levels.size(), 2u);
    // The second level halves the picture and rounds up: 2049 columns give 1025 and 100 rows give
    // 50. The result of 1000 columns in the earlier test has a single level.
    EXPECT_EQ((*out)->levels[1].width, 1025u);
    EXPECT_EQ((*out)->levels[1].height, 50u);
}
