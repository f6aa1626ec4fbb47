#pragma once
// The statement that tidies jobs a crash left running or half-cancelled.
#include <cstdint>
#include <string>

#include "kernel/db/database.h"

namespace vuo {

// Cancelling jobs become cancelled; running ones go back to the queue below `attempts_limit` attempts,
// else fail with "interrupted by a restart". Answers the number of jobs changed.
extern const char* const kRecoverJobsStatement;  // ?1 now, ?2 the attempts limit
// Whether any job is running or cancelling; asked first, so an open that finds none writes nothing.
extern const char* const kInterruptedJobsStatement;
Result<std::int64_t> recover_jobs_statement(Db& db, const std::string& now, std::int64_t attempts_limit);

}  // namespace vuo
