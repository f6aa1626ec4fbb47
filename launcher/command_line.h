#pragma once
// Windows hands a new process one command-line text, which its C runtime splits back into arguments.
// These build that text so that every argument comes back whole, spaces and quotes included.
#include <string>
#include <vector>

namespace vuo::launcher {

// One argument as the C runtime's splitting will read it back unchanged.
std::string windows_argument(const std::string& arg);

// The program (always quoted: its name is read up to the next quote, with no escapes) and its arguments.
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace vuo::launcher
