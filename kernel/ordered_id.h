#pragma once
// Ids for rows written in bulk, in the form of every other id (a lower-case hyphenated UUID).
#include <cstddef>
#include <string>
#include <vector>

namespace vuo {

// n ids whose first 8 digits count microseconds (wrapping every 71 minutes) and rise by at least one per id
// this process makes; the other 90 bits are random (a version-8 UUID). Rows stored under them in one batch lie
// side by side in the id index instead of touching a page each, and their 8-digit starts, which tables show,
// still differ from row to row.
std::vector<std::string> new_ordered_ids(std::size_t n);

}  // namespace vuo
