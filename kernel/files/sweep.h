#pragma once
// Tidying the file store: uploads abandoned for a week, temporary files nobody finished, and bytes moved
// aside by a deletion that a crash interrupted.
#include <chrono>

#include "kernel/json.h"

namespace vuo {

struct Engine;

// Answers {"uploads", "upload_folders", "temp_files", "blobs_restored", "blobs_removed"}. Failures are
// printed through io_error and the sweep goes on. Meant for the daily maintenance tick.
Json sweep_file_store(Engine& engine, std::chrono::system_clock::time_point now);

}  // namespace vuo
