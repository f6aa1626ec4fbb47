#include "modules/assistant/chat.h"
#include "modules/assistant/knowledge.h"
#include "modules/assistant/llm.h"
#include "modules/assistant/notes.h"
#include "modules/assistant/skills.h"
#include "modules/assistant/tools.h"
#include "modules/register_modules.h"

namespace vuo {

// In the order the assistant's parts depend on each other: the model profiles before the chats that use
// them, the commands last, the knowledge search the last of them.
void register_assistant(Registry& reg) {
    add_role_denials(reg, {"llm_profiles:*", "agent_skills:write"});
    add_resource(reg, register_llm_profiles());
    on_start(reg, "assistant.profiles", seed_llm_profiles, {kProfilesKind},
             [](const Config& config) { return !configured_llm_provider(config); });
    add_resource(reg, register_conversations());
    add_resource(reg, register_chat_messages());
    add_resource(reg, register_agent_skills());
    on_start(reg, "assistant.skills", seed_builtin_skills, {kSkillsKind});
    add_resource(reg, register_agent_memories());
    for (Resource& r : register_knowledge_resources()) add_resource(reg, std::move(r));
    add_command(reg, register_ask());
    add_command(reg, register_assistant_tools());
    add_command(reg, register_decide());
    add_command(reg, register_stop());
    add_command(reg, register_connect_local());
    add_command(reg, register_set_engine());
    add_command(reg, register_test_profile());
    add_command(reg, register_search_knowledge());
}

}  // namespace vuo
