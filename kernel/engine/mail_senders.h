#pragma once
// Mail sender threads: started counted, so that an orderly exit can wait for them, and joined once their
// work is over.
#include <chrono>
#include <cstdint>
#include <functional>

#include "kernel/engine/engine.h"

namespace vuo {

// Runs `work` on a thread of its own, counted from before the thread starts until the work is over, its
// exceptions printed. Prints "could not start a mail sender: ..." when no thread can be started.
void start_mail_sender(const EngineHandle& engine, std::function<void()> work);

std::int64_t live_mail_senders(Engine& engine);

// Waits until no sender runs or the time is up, and answers how many still run. When some do, prints
// "{} mail message(s) were still being sent; they stay queued and are sent again later". The threads whose
// work is over are joined first: what the libraries keep per thread is freed at its end, which must not
// race an exit.
std::int64_t wait_for_mail_senders(Engine& engine, double seconds);
std::int64_t wait_for_mail_senders_until(Engine& engine, std::chrono::steady_clock::time_point deadline);

// Joins the sender threads whose work is over; a thread never joins itself.
void join_ended_mail_senders(Engine& engine);

// How long an exit waits for the senders: longer than one send may take.
inline constexpr double kMailExitWaitSeconds = 30.0;

}  // namespace vuo
