#pragma once
// The outside detector trainer: a Python interpreter with the Ultralytics package, run on a script of ours
// in the job's work folder. It is started without a shell, secrets or the server's descriptors, its output
// is read within a memory bound, and stopping it stops everything it started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/context.h"
#include "kernel/error.h"

namespace vuo {

inline constexpr std::chrono::seconds kTrainerTimeLimit{14400};
// A progress line is a few dozen bytes; the rest of a longer line is dropped.
inline constexpr std::size_t kTrainerLineBytes = 64 * 1024;
// Lines waiting for the job; the reader waits (and the trainer with it) while this many are queued.
inline constexpr std::size_t kTrainerQueuedLines = 1024;
// The error file is read from its end, this much at most.
inline constexpr std::uintmax_t kTrainerErrorTailBytes = 1024 * 1024;

extern const char* const kTrainerNotSetUp;

// The text of train_yolo.py.
const std::string& train_yolo_script();

// <data folder>/detector: the trainer's working folder and home of its default environment.
std::filesystem::path detector_folder(const Context& ctx);

// The job progress and words of a "VUO_PROGRESS <fraction> <words>" line; none for any other line.
std::optional<std::pair<double, std::string>> trainer_progress(std::string_view line);

// The last 12 lines of the trainer's error file, read from its last 1 MiB; empty when it cannot be read or
// is not UTF-8.
std::string trainer_error_tail(const std::filesystem::path& file);

// Runs the trainer on <work>/data into <work>/out and reports its progress on the job; nothing on success.
// Epochs 10 to 300 and a train size of 64 to 640 come checked from the job.
Result<void> run_trainer(const JobContext& job, const std::filesystem::path& work, std::int64_t epochs,
                         std::int64_t train_size, std::chrono::seconds limit = kTrainerTimeLimit);

}  // namespace vuo
