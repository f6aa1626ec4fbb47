// Until the organisation can keep skills there are none: nothing to load, fit or list.
#include "modules/assistant/skills.h"

namespace vuo {

Result<Json> load_skill_steps(const Context&, const std::string& name) {
    return not_found("There is no skill called \"" + name + "\". The skills are: .");
}

Result<Json> propose_skill(const Context&, const std::string&, const std::string&, const std::string&) {
    return unavailable("Skills cannot be proposed yet.");
}

std::optional<Document> find_fitting_skill(const Context&, const std::string&) { return std::nullopt; }

std::string skills_list_text(const Context&) { return ""; }

}  // namespace vuo
