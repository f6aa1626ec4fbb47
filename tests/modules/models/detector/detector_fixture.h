#pragma once
// What the detector training tests share: the trainer stand-in, environment settings put back at the end,
// a kit with a picture, a labeling project and its labels, and checks on processes that should be gone.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/context.h"
#include "kernel/json.h"
#include "kernel/testkit/testkit.h"

namespace vuo::testing {

std::filesystem::path detector_source_root();
// tests/tools/trainer_standin.py in the checkout.
std::string trainer_standin_path();

// Sets (or, with none, removes) environment variables and puts the old values back when it ends.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The process has ended: the system no longer knows it, or only as a zombie nobody has reaped yet.
bool process_gone(pid_t pid);
// Waits up to `limit` for `done`, checking every 20 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A 1000 × 700 three-band u8 picture from (10, 50) with pixels of 0.0001°.
std::string store_detector_picture(const Context& ctx, const std::filesystem::path& dir, const std::string& name,
                                   std::uint32_t bands = 3, bool sixteen_bits = false);
// A GeoJSON polygon over pixels x0..x1 × y0..y1 of that picture.
Json picture_box(double x0, double y0, double x1, double y1);
// A project with the classes palm (box) and work (box, role area) on the picture; answers its document data
// with its id as "id".
Json create_palm_project(const Context& ctx, const std::string& name, const std::string& picture);
// A work area over pixels 5..605 and `boxes` 20 × 20 palms on row 300 from column 50, 45 apart.
void add_palm_labels(const TestKit& kit, const Context& ctx, const std::string& source, int boxes, bool work_area = true);

// Records every change of a running job's progress or words into a table of the kit's database.
void install_progress_log(const TestKit& kit);
std::vector<std::pair<double, std::string>> progress_log(const TestKit& kit);

// The stand-in's record of its last run in the detector folder.
Json read_standin_record(const std::filesystem::path& detector_folder);

}  // namespace vuo::testing
