#pragma once
// Background answers: the process-wide places for them, the thread body that guards one, and the tidy-up
// of the answers a stopped or crashed server left open.
#include <cstdint>
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/engine/answer_runs.h"
#include "kernel/error.h"

namespace vuo {

inline constexpr std::int64_t kMostRunningAnswers = 8;

// How many background answers the process works on now.
std::int64_t running_answers();

// One place among the running answers, given back exactly once: when released or dropped. Move-only.
class RunSlot {
public:
    // None when kMostRunningAnswers are already taken.
    static std::optional<RunSlot> take();
    RunSlot(RunSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    RunSlot& operator=(RunSlot&&) = delete;
    RunSlot(const RunSlot&) = delete;
    RunSlot& operator=(const RunSlot&) = delete;
    ~RunSlot() { release(); }
    void release();

private:
    RunSlot() = default;
    bool held_ = false;
};

// What one background answer owns from its start to its end.
struct AnswerRun {
    Context ctx;
    Document profile;
    Document conversation;
    std::string answer_id;
    RunSlot slot;
    AnswerHeldHere held;
};

// The body of the thread "vuo-agent": answers in the background and, when something escapes that work,
// marks the answer failed. The place is given back after the last write.
void run_answer_thread(AnswerRun run);

inline constexpr const char* kAnswerWentWrong =
    "Something went wrong while the assistant was working. Ask again to carry on.";
inline constexpr const char* kAnswerRestarted =
    "The app restarted while the assistant was working, so it stopped. Ask again to carry on.";

// Working and stopping answers become stopped, deciding ones done; those this process works on stay.
Result<void> tidy_unfinished_answers(const Context& system);

}  // namespace vuo
