#pragma once

namespace vuo {

// Has the C library keep freed blocks for reuse instead of handing each back to the system (once per
// process; opening a database does it, since every `vuo` process opens one).
void keep_freed_memory();

}  // namespace vuo
