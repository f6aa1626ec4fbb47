#pragma once
// Work a job hands to a helper thread while it goes on with its own half (reading the next page while this
// one is stored, storing a batch while the next is prepared). Nothing thrown leaves the helper: it becomes
// an internal error naming what failed. When no thread can be started the work runs when its answer is
// asked for, on the asking thread.
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "kernel/error.h"

namespace vuo {

// `task` answers a Result. Whatever it uses must outlive the answer being waited for: a future of a started
// thread waits in its destructor, one of work not started does not run at all.
template <class Task>
auto run_ahead(Task task, std::string failed) -> std::future<std::invoke_result_t<Task&>> {
    using Answer = std::invoke_result_t<Task&>;
    auto guarded = std::make_shared<std::pair<Task, std::string>>(std::move(task), std::move(failed));
    auto call = [guarded]() -> Answer {
        try {
            return guarded->first();
        } catch (const std::exception& e) {
            return internal_error(guarded->second + ": " + e.what());
        }
    };
    try {
        return std::async(std::launch::async, call);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, call);
    }
}

}  // namespace vuo
