#pragma once
// The program's entry: one subcommand per process, its exit status by the kind of error.
#include <string>
#include <vector>

#include "surfaces/cli/console.h"

namespace vuo {

// The arguments as the process got them, its own path first.
int cli_main(int argc, char** argv);

// The same run with a given console; what cli_main calls and what tests call.
int run_cli(const std::vector<std::string>& args, Console& console);

}  // namespace vuo
