/*
 * Sets up what the detector tests run against and looks at what a run leaves behind. A test stores
 * a picture, makes a project on it with the returned id, then adds labels to that project's label
 * source; these steps throw on failure, so a test never goes on with half a setup. Picture and
 * labels share one pixel-to-degree rule, which must be changed in both places together. The
 * progress log has to be installed before the job runs and is read afterwards. The remaining
 * helpers handle environment variables, waiting and ended processes.
 */
#include "tests/modules/models/detector/detector_fixture.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kernel/db/database.h"
#include "kernel/engine/create.h"
#include "kernel/engine/engine.h"
#include "kernel/features/feature_store.h"
#include "kernel/files/file_store.h"
#include "tests/support/geotiff_fixture.h"
#include "tests/support/process.h"

namespace vuo::testing {

namespace fs = std::filesystem;

fs::path detector_source_root() {
    fs::path file(__FILE__);
    // The compiler may record a relative path; it is then taken from the folder of the vuo binary.
    if (file.is_relative()) file = fs::path(vuo_binary()).parent_path() / file;
    // The five steps up are detector, models, modules, tests and the root, so moving this source
    // file means changing their number.
    return file.parent_path().parent_path().parent_path().parent_path().parent_path();
}

std::string trainer_standin_path() { return (detector_source_root() / "tests" / "tools" / "trainer_standin.py").string(); }

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        // An empty saved value means the variable did not exist before, so it is removed instead
        // of being set to an empty string.
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    // Saves the old value on the first change alone. If X is unset and then set to "a" and "b",
    // saving again would put back "a" instead of removing it.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the process exists. An error other than
    // ESRCH, such as a lack of permission, means it is still there.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // An orphan killed with its group waits for the machine's first process to reap it; it runs nothing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain some, so the last one is
    // sought. In "42 (a) b) Z 1" the state letter is two places after it.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the time limit, so the condition is tried at least once even with a limit
        // of zero.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string store_detector_picture(const Context& ctx, const fs::path& dir, const std::string& name,
                                   std::uint32_t bands, bool sixteen_bits) {
    FixtureSpec spec;
    spec.width = 1000;
    spec.height = 700;
    spec.bands = bands;
    // In TIFF, 2 means RGB and 1 means gray with zero as black.
    spec.photometric = bands == 3 ? 2 : 1;
    if (sixteen_bits) spec.bits = 16;
    spec.geo_keys = geo_keys_geographic(4326);
    spec.pixel_scale = {0.0001, 0.0001, 0};
    spec.tiepoints = {0, 0, 0, 10, 50, 0};
    spec.value = [](std::uint32_t band, std::uint32_t c, std::uint32_t r) {
        // The pattern differs by band, column and row, and the remainder keeps it within 8 bits:
        // band 1, column 400, row 300 gives 70 + 100 + 100 = 270, stored as 14.
        return double((band * 70 + c / 4 + r / 3) % 256);
    };
    const std::string path = (dir / name).string();
    write_geotiff(path, spec);
    auto doc = store_file_bytes(ctx, name, "image/tiff", read_file_bytes(path), "upload");
    if (!doc) throw std::runtime_error("store picture: " + doc.error().message);
    return doc->id;
}

Json picture_box(double x0, double y0, double x1, double y1) {
    auto lon = [](double x) { return 10 + x * 0.0001; };
    // Rows count downward while latitude grows upward, hence the minus: row 100 lies at 49.99.
    auto lat = [](double y) { return 50 - y * 0.0001; };
    return Json{{"type", "Polygon"},
                {"coordinates",
                 {{{lon(x0), lat(y0)}, {lon(x1), lat(y0)}, {lon(x1), lat(y1)}, {lon(x0), lat(y1)}, {lon(x0), lat(y0)}}}}};
}

Json create_palm_project(const Context& ctx, const std::string& name, const std::string& picture) {
    auto made = create_doc(ctx, "annotation_projects",
                           Json{{"name", name},
                                {"picture", picture},
                                {"classes", {{{"name", "palm"}, {"shape", "box"}},
                                             {{"name", "work"}, {"shape", "box"}, {"role", "area"}}}}});
    if (!made) throw std::runtime_error("project: " + made.error().message);
    Json data = made->data;
    data["id"] = made->id;
    return data;
}

// The context must belong to an organisation, since its id is dereferenced unchecked. Up to 13
// palms fit inside the work area: the thirteenth is centred on column 590, the next on 635.
void add_palm_labels(const TestKit& kit, const Context& ctx, const std::string& source, int boxes, bool work_area) {
    std::vector<NewFeature> features;
    if (work_area) {
        NewFeature area;
        area.geometry = picture_box(5, 5, 605, 605);
        area.properties = {{"class", "work"}, {"role", "area"}};
        features.push_back(area);
    }
    for (int i = 0; i < boxes; ++i) {
        NewFeature palm;
        const double cx = 50 + 45 * i;
        palm.geometry = picture_box(cx - 10, 290, cx + 10, 310);
        palm.properties = {{"class", "palm"}};
        features.push_back(palm);
    }
    auto added = insert_features(*kit.engine, *ctx.actor.org_id, source, ctx.actor.user_id, features);
    if (!added) throw std::runtime_error("labels: " + added.error().message);
}

// Call it once per kit, as creating the table again fails. IS NOT also notices a change from or to
// null, which a plain inequality would miss. Final states are not logged.
void install_progress_log(const TestKit& kit) {
    for (const char* sql :
         {"CREATE TABLE progress_log (n INTEGER PRIMARY KEY, progress REAL, message TEXT)",
          "CREATE TRIGGER log_progress AFTER UPDATE ON docs WHEN new.kind = 'jobs' AND "
          "json_extract(new.data, '$.status') IN ('running', 'cancelling') AND "
          "(json_extract(new.data, '$.progress') IS NOT json_extract(old.data, '$.progress') OR "
          "json_extract(new.data, '$.message') IS NOT json_extract(old.data, '$.message')) "
          "BEGIN INSERT INTO progress_log (progress, message) VALUES "
          "(json_extract(new.data, '$.progress'), json_extract(new.data, '$.message')); END"})
        if (auto made = db_run_statement(*kit.engine->db, sql, {}); !made)
            throw std::runtime_error(made.error().message);
}

std::vector<std::pair<double, std::string>> progress_log(const TestKit& kit) {
    auto rows = db_query_rows(*kit.engine->db, "SELECT progress, message FROM progress_log ORDER BY n", {});
    std::vector<std::pair<double, std::string>> out;
    // A failed query gives an empty list, not an exception.
    if (!rows) return out;
    for (const auto& row : *rows) {
        const double* p = std::get_if<double>(&row[0]);
        const std::int64_t* i = std::get_if<std::int64_t>(&row[0]);
        const std::string* m = std::get_if<std::string>(&row[1]);
        if (!m || m->empty()) continue;
        // A null progress is reported as -1, which keeps it apart from a real 0.
        out.emplace_back(p ? *p : i ? double(*i) : -1, *m);
    }
    return out;
}

Json read_standin_record(const fs::path& detector_folder) {
    std::ifstream f(detector_folder / "standin.json");
    std::stringstream text;
    text << f.rdbuf();
    // A missing or unfinished file gives a discarded value and no exception, so callers can poll
    // until the record is an object.
    return Json::parse(text.str(), nullptr, false);
}

}  // namespace vuo::testing
