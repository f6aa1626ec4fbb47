#pragma once
// The organisation's skills as the assistant uses them: short recipes of steps it reads before a task.
#include <optional>
#include <string>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"

namespace vuo {

// The steps of the turned-on skill of that name; not_found "There is no skill called "<name>". The skills
// are: <names>." when there is none.
Result<Json> load_skill_steps(const Context& ctx, const std::string& name);
// Stores a suggested skill for an administrator to turn on.
Result<Json> propose_skill(const Context& ctx, const std::string& name, const std::string& description,
                           const std::string& steps);
// The skill document (data "name" and "body") that fits the question, if one does.
std::optional<Document> find_fitting_skill(const Context& ctx, const std::string& query);
// One line per active skill, each ending with a line feed; empty when there are none.
std::string skills_list_text(const Context& ctx);

}  // namespace vuo
