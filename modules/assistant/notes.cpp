// Until notes can be kept there are none to read.
#include "modules/assistant/notes.h"

namespace vuo {

Result<Json> save_memory_note(const Context&, const std::string&) { return unavailable("Notes cannot be kept yet."); }

std::vector<std::string> approved_notes(const Context&) { return {}; }

}  // namespace vuo
