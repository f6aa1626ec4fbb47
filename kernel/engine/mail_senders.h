#pragma once
// The count of mail sender threads still running, so that an orderly exit can wait for them.
#include <chrono>
#include <cstdint>

#include "kernel/engine/engine.h"

namespace vuo {

// Held by a sender from before its thread starts until its outcome is written, whatever path it takes.
class MailSenderCount {
public:
    explicit MailSenderCount(EngineHandle engine);
    MailSenderCount(MailSenderCount&& other) noexcept = default;
    MailSenderCount& operator=(MailSenderCount&&) = delete;
    MailSenderCount(const MailSenderCount&) = delete;
    MailSenderCount& operator=(const MailSenderCount&) = delete;
    ~MailSenderCount();

    const EngineHandle& engine() const { return engine_; }

private:
    EngineHandle engine_;
};

std::int64_t live_mail_senders(Engine& engine);

// Waits until no sender runs or the time is up, and answers how many still run. When some do, prints
// "{} mail message(s) were still being sent; they stay queued and are sent again later".
std::int64_t wait_for_mail_senders(Engine& engine, double seconds);
std::int64_t wait_for_mail_senders_until(Engine& engine, std::chrono::steady_clock::time_point deadline);

// How long an exit waits for the senders: longer than one send may take.
inline constexpr double kMailExitWaitSeconds = 30.0;

}  // namespace vuo
