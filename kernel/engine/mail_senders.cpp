#include "kernel/engine/mail_senders.h"

#include <cstdio>
#include <string>

namespace vuo {

MailSenderCount::MailSenderCount(EngineHandle engine) : engine_(std::move(engine)) {
    std::lock_guard<std::mutex> g(engine_->mail_mutex);
    ++engine_->mail_senders;
}

MailSenderCount::~MailSenderCount() {
    if (!engine_) return;  // moved from
    {
        std::lock_guard<std::mutex> g(engine_->mail_mutex);
        --engine_->mail_senders;
    }
    engine_->mail_idle.notify_all();
}

std::int64_t live_mail_senders(Engine& engine) {
    std::lock_guard<std::mutex> g(engine.mail_mutex);
    return engine.mail_senders;
}

std::int64_t wait_for_mail_senders_until(Engine& engine, std::chrono::steady_clock::time_point deadline) {
    std::int64_t left = 0;
    {
        std::unique_lock<std::mutex> g(engine.mail_mutex);
        engine.mail_idle.wait_until(g, deadline, [&] { return engine.mail_senders <= 0; });
        left = engine.mail_senders;
    }
    if (left > 0) {
        std::string line = std::to_string(left) +
                           " mail message(s) were still being sent; they stay queued and are sent again later\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return left;
}

std::int64_t wait_for_mail_senders(Engine& engine, double seconds) {
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    return wait_for_mail_senders_until(engine, std::chrono::steady_clock::now() + span);
}

}  // namespace vuo
