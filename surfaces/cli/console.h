#pragma once
// What one run of the command line talks to: its streams, whether they are terminals, the environment and the
// pause between looks at a job. The program passes the real ones; tests pass string streams and a table.
#include <chrono>
#include <functional>
#include <iosfwd>

#include "kernel/config.h"

namespace vuo {

struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool in_terminal = false;
    bool out_terminal = false;
    EnvLookup env = process_env();
    // Waits between two looks at a job that is being followed.
    std::function<void()> pause = [] {};
};

// The process's own streams and environment, with pauses of a tenth of a second for three seconds, then of one.
Console process_console();

}  // namespace vuo
