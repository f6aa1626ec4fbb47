#pragma once
// The assistant's background answers: each runs on a thread "vuo-agent" counted from before it starts
// until its work is over, so that an orderly exit can wait for them to write their last state; the ids of
// the answers this process works on, so that a tidy-up leaves them alone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kernel/engine/engine.h"

namespace vuo {

// Runs `work` on a thread "vuo-agent". False when no thread could be started: `work` is then dropped
// unrun, on the calling thread. An exception escaping `work` is printed, never thrown further.
bool start_answer_thread(const EngineHandle& engine, std::function<void()> work);

std::int64_t live_answer_runs(Engine& engine);

// Waits until no answer thread works or the time is up, and answers how many still do. The threads whose
// work is over are joined. When some still work, prints "{} assistant answer(s) were still being worked
// on; the next server start marks them stopped".
std::int64_t wait_for_answer_runs(Engine& engine, double seconds);
std::int64_t wait_for_answer_runs_until(Engine& engine, std::chrono::steady_clock::time_point deadline);

// Marks an answer as worked on by this process while the value lives. Move-only.
class AnswerHeldHere {
public:
    AnswerHeldHere(const EngineHandle& engine, std::string id);
    AnswerHeldHere(AnswerHeldHere&& other) noexcept;
    AnswerHeldHere& operator=(AnswerHeldHere&&) = delete;
    AnswerHeldHere(const AnswerHeldHere&) = delete;
    AnswerHeldHere& operator=(const AnswerHeldHere&) = delete;
    ~AnswerHeldHere();

private:
    EngineHandle engine_;
    std::string id_;
};

bool answer_held_here(Engine& engine, const std::string& id);

}  // namespace vuo
