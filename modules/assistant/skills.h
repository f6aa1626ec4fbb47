#pragma once
// The organisation's skills as the assistant uses them: short recipes of steps it reads before a task.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/context.h"
#include "kernel/document.h"
#include "kernel/error.h"
#include "kernel/json.h"
#include "kernel/registry/registry.h"

namespace vuo {

inline constexpr const char* kSkillsKind = "agent_skills";

struct BuiltinSkill {
    const char* name;
    const char* description;
    const char* steps;
};
// The skills that come with the program, in the order they are installed.
const std::vector<BuiltinSkill>& builtin_skills();

Resource register_agent_skills();
// Refuses to delete a skill whose "builtin" is the JSON value true.
Result<void> refuse_builtin_skill_delete(const Context& ctx, const Document& skill);
// Installs the built-in skills and brings their descriptions and steps up to date; status stays.
Result<void> seed_builtin_skills(const Context& ctx);

// Stable, by the text "name" byte by byte; documents without a text name first.
void sort_docs_by_name(std::vector<Document>& docs);
// Appends each character of `text`, or "-" for one that is not an ASCII letter or digit.
void dash_non_alnum(std::string_view text, std::string& out);
// Matching words: pieces of at least 4 characters, lower-cased, one final "s" removed.
std::vector<std::string> text_words(std::string_view text);

// The active skills of no organisation and of the person's, sorted by name.
Result<std::vector<Document>> active_skills(const Context& ctx);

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
