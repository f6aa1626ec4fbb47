/*
 * Limits how many background answers run at once through one process-wide atomic counter, which
 * RunSlot raises and lowers. run_answer_thread does the work, turns an escaped exception into a
 * saved failed state and then gives its place back. tidy_unfinished_answers closes answers still
 * stored as open, passing over those this process holds.
 */
#include "modules/assistant/run.h"

#include <atomic>
#include <iostream>
#include <utility>

#include "kernel/engine/list.h"
#include "kernel/engine/write.h"
#include "modules/assistant/chat.h"

namespace vuo {

namespace {

std::atomic<std::int64_t>& answer_count() {
    static std::atomic<std::int64_t> count{0};
    return count;
}

constexpr std::uint64_t kMostTidiedPerStatus = 10000;

}  // namespace

std::int64_t running_answers() { return answer_count().load(); }

std::optional<RunSlot> RunSlot::take() {
    // fetch_add returns the count before the add: with 7 places taken the caller gets the eighth,
    // with 8 it sees 8 and undoes its add. Checking first and adding later would let two threads
    // take the last place.
    if (answer_count().fetch_add(1) >= kMostRunningAnswers) {
        answer_count().fetch_sub(1);
        return std::nullopt;
    }
    RunSlot slot;
    slot.held_ = true;
    // Moving into the optional clears held_ in the local slot, so its destructor does not give the
    // place back.
    return slot;
}

void RunSlot::release() {
    if (!held_) return;
    held_ = false;
    answer_count().fetch_sub(1);
}

void run_answer_thread(AnswerRun run) {
    bool escaped = false;
    // An exception leaving a thread's function ends the whole process, so the failure write below
    // has its own guard too.
    try {
        answer_in_background(run.ctx, run.profile, run.conversation, run.answer_id);
    } catch (...) {
        escaped = true;
    }
    if (escaped) {
        // Only the two fields: the steps saved so far stay as they are.
        try {
            auto saved = update_doc(as_system(run.ctx), "chat_messages", run.answer_id,
                                    Json{{"content", kAnswerWentWrong}, {"status", "failed"}});
            if (!saved) std::cerr << "could not save that the assistant failed: " << saved.error().message << "\n";
        } catch (const std::exception& e) {
            std::cerr << "could not save that the assistant failed: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "could not save that the assistant failed: internal error\n";
        }
    }
    run.slot.release();
}

Result<void> tidy_unfinished_answers(const Context& system) {
    for (const char* status : {"working", "stopping", "deciding"}) {
        auto found = find_docs_by_field(*system.engine, "chat_messages", "status", Json(status), kMostTidiedPerStatus);
        if (!found) return found.error();
        const bool deciding = std::string(status) == "deciding";
        for (const Document& doc : *found) {
            // A run or a decision of this process is alive: it writes its own last state.
            if (answer_held_here(*system.engine, doc.id)) continue;
            auto content = doc.data.find("content");
            std::string text = content != doc.data.end() && content->is_string() ? content->get<std::string>() : "";
            Json change;
            if (deciding) {
                change = Json{{"status", "done"}, {"content", text}};
            } else {
                // Text already written is kept; the restart notice fills only an empty answer.
                change = Json{{"status", "stopped"}, {"content", text.empty() ? std::string(kAnswerRestarted) : text}};
            }
            auto saved = update_doc(system, "chat_messages", doc.id, std::move(change));
            if (!saved) return saved.error();
        }
    }
    return {};
}

}  // namespace vuo
