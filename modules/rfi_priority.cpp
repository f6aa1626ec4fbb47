/*
 * Turns the priority text of a document into a rank, 0 for urgent and 4 for missing or unknown
 * text.
 */
#include "modules/rfi_priority.h"

namespace vuo {

int priority_rank(const Document& request) {
    auto p = doc_str(request, "priority");
    if (!p) return 4;
    if (*p == "urgent") return 0;
    if (*p == "high") return 1;
    if (*p == "normal") return 2;
    if (*p == "low") return 3;
    return 4;
}

}  // namespace vuo
