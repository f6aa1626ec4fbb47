// Until knowledge documents can be kept there is nothing to find.
#include "modules/assistant/knowledge.h"

namespace vuo {

Result<std::vector<Json>> search_knowledge(const Context&, const std::string&, std::size_t) {
    return std::vector<Json>{};
}

}  // namespace vuo
